// The request and reply records that handlers see. They carry no Asio or
// Beast types, so handlers are plain functions tested without a socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the field, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> all(std::string_view name) const;
  // Replaces every earlier value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;     // as sent, letter case kept
  std::string target;     // the raw request target
  std::string path;       // percent-decoded path, without the query
  std::string raw_query;  // text after '?', not decoded; empty without one
  Headers headers;
  std::string body;             // at most the first kBodyKept bytes of the body
  bool body_truncated = false;  // the body had more bytes than body.size()
  std::string peer;             // "host:port", an IPv6 host in brackets
  std::string local;            // the same for our end; empty when unknown
  unsigned version = 11;        // 10 or 11
};

// Bytes of a request body that a handler looks at: no body of this API
// needs more.
inline constexpr std::size_t kBodyCeiling = 4096;
// Bytes of a request body that are kept for the handler; one more than the
// ceiling, so that it can tell that the body went past it.
inline constexpr std::size_t kBodyKept = kBodyCeiling + 1;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this reply
};

// First value of a query parameter, percent-decoded ('+' is a space); empty
// when absent.
std::string queryValue(std::string_view raw_query, std::string_view name);

// A query parameter as the request gives it: whether any pair names it,
// and the first value that decodes (queryValue's), if one does. A pair with
// a malformed escape or a ';' (which this server never splits on) names the
// parameter without a value.
struct QueryParam {
  bool present = false;
  bool decoded = false;  // value holds a decoded value
  std::string value;
};
QueryParam queryParam(std::string_view raw_query, std::string_view name);

// Percent-decoding; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plus_is_space);

}  // namespace zandrel::http
