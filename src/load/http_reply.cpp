/*
 * Turns raw answer bytes into a status, headers and a short refusal text, working on complete
 * strings only. parseReplyHead() is called again as bytes arrive: nullopt asks for more, while
 * status 0 is final and means that more bytes will not help. Header names are lowered when stored,
 * and header() lowers its argument to match.
 */
#include "load/http_reply.h"

#include <cctype>
#include <charconv>

namespace zandrel::load {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ReplyHead::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

std::optional<std::size_t> ReplyHead::contentLength() const {
  std::string v = header("content-length");
  if (v.empty()) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits that fit: "12x", "-1" and an overflowing number all count as no
  // length.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<ReplyHead> parseReplyHead(std::string_view raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  ReplyHead head;
  // The 4 is the blank line's own bytes: "HTTP/1.1 200 OK", a header "A: b" and the endings give
  // end 21 and size 25.
  head.size = end + 4;
  std::string_view text = raw.substr(0, end);
  std::size_t eol = text.find("\r\n");
  std::string_view status_line = text.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ')
    return head;
  int status = 0;
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
  if (ec != std::errc() || p != status_line.data() + 12 || status < 100) return head;
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
  while (!text.empty()) {
    std::size_t next = text.find("\r\n");
    std::string_view line = text.substr(0, next);
    text = next == std::string_view::npos ? std::string_view{} : text.substr(next + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return head;  // status stays 0
    head.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Set last, so a bad header line leaves status 0 although size and the earlier headers are
  // already filled in.
  head.status = status;
  return head;
}

std::string refusalText(std::string_view body) {
  std::string_view line = trim(body.substr(0, body.find('\n')));
  constexpr std::string_view kPrefix = "{\"error\":\"";
  if (line.size() > kPrefix.size() + 2 && line.substr(0, kPrefix.size()) == kPrefix &&
      line.substr(line.size() - 2) == "\"}") {
    std::string_view inner = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 2);
    // {"error":"busy"} gives busy. A quote or backslash inside means another member or an escape,
    // which is not decoded here, so the line is returned as it stands.
    if (inner.find_first_of("\"\\") == std::string_view::npos) return std::string(inner);
  }
  return std::string(line);
}

}  // namespace zandrel::load
