/*
 * Prepares the parser for a request head and breaks the request target into a decoded path and a
 * raw query.
 */
#include "server/request_head.h"

#include "cfg/limits.h"

#include <string>

namespace zandrel::server {

void configureRequestParser(RequestParser& parser) {
  parser.header_limit(limits::kHttpHeaderBytes);
  // Beast's parser has a default body limit, which boost::none removes.
  parser.body_limit(boost::none);
}

bool splitTarget(std::string_view target, http::Request& req) {
  req.target = std::string(target);
  std::string_view t = target;
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && http::equalsIgnoreCase(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      std::size_t slash = t.find('/');
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  std::size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  if (raw_path.empty() || (raw_path.front() != '/' && raw_path != "*")) return false;
  return http::percentDecode(raw_path, req.path, false);
}

}  // namespace zandrel::server
