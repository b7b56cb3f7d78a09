/*
 * Cleans paths purely as text, without consulting the file system. cleanPath keeps a stack of
 * segments that ".." pops; cleanRequestPath roots the path first and restores a trailing slash
 * afterwards.
 */
#include "server/path_clean.h"

#include <vector>

namespace zandrel::server {

std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // With nothing left to pop, ".." is dropped under a root but kept in a relative path:
      // "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string cleanRequestPath(std::string_view p) {
  std::string rooted = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
  std::string np = cleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace zandrel::server
