// Replies of the server as the client reads them, without I/O: the status
// line and headers of an HTTP/1.x answer, and its body by Content-Length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::load {

struct ReplyHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t size = 0;  // bytes of the head, the blank line included

  // The first value of the header (name in any case), or empty.
  std::string header(std::string_view name) const;
  // Content-Length when present and well formed.
  std::optional<std::size_t> contentLength() const;
};

// The head, once `raw` holds all of it; nullopt while it is incomplete.
// A head that does not parse gives status 0.
std::optional<ReplyHead> parseReplyHead(std::string_view raw);

// A one-line text for a refusal body: the value of a one-member JSON
// {"error":"..."} when the body is one, else the body's first line.
std::string refusalText(std::string_view body);

}  // namespace zandrel::load
