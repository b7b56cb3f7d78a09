// A request as a connection reads it: the server's parser configuration over
// arbitrary bytes, the head turned into a request record as the connection
// does, then the body read through a small buffer. Properties: the same bytes
// given whole or split in two give the same outcome once the head is decided;
// a target the server takes cleans to a rooted path.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/path_clean.h"
#include "server/request_head.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using zandrel::server::RequestParser;

struct Outcome {
  std::string error;  // the parse error's message, or empty
  bool header_done = false;
  bool target_ok = false;
  bool done = false;
  bool keep_alive = false;
  zandrel::http::Request req;

  // Neither refused nor complete: the parser waits for more bytes.
  bool pending() const { return error.empty() && !header_done; }

  std::string text() const {
    std::string out = error + "|" + std::to_string(header_done) + std::to_string(target_ok) +
                      std::to_string(done) + std::to_string(keep_alive) + "|" + req.method + "|" +
                      req.target + "|" + req.path + "|" + req.raw_query + "|" +
                      std::to_string(req.version) + "|";
    for (const auto& [name, value] : req.headers.fields()) out += name + ":" + value + "\n";
    return out + "|" + req.body;
  }
};

// Feeds the parser the bytes that have arrived so far, as a read would.
bool feed(RequestParser& parser, beast::flat_buffer& buf, std::string_view more, Outcome& out) {
  if (!more.empty()) {
    auto dst = buf.prepare(more.size());
    std::memcpy(dst.data(), more.data(), more.size());
    buf.commit(more.size());
  }
  while (buf.size() > 0 && !parser.is_done()) {
    char chunk[64];
    if (parser.is_header_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
    }
    beast::error_code ec;
    std::size_t n = parser.put(buf.data(), ec);
    buf.consume(n);
    if (parser.is_header_done() && parser.get().body().data == chunk) {
      std::size_t got = sizeof chunk - parser.get().body().size;
      out.req.body.append(chunk, got);
      parser.get().body().data = nullptr;
    }
    if (ec == bhttp::error::need_more) return true;
    if (ec && ec != bhttp::error::need_buffer) {
      out.error = ec.message();
      return false;
    }
    if (n == 0) return true;
  }
  return true;
}

void takeHead(const RequestParser& parser, Outcome& out) {
  const auto& head = parser.get();
  out.header_done = true;
  out.req.method = std::string(head.method_string());
  out.req.version = head.version();
  for (const auto& field : head) out.req.headers.add(field.name_string(), field.value());
  out.target_ok = zandrel::server::splitTarget(head.target(), out.req);
  if (out.target_ok) {
    FUZZ_CHECK(!out.req.path.empty());
    std::string clean = zandrel::server::cleanRequestPath(out.req.path);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  }
}

Outcome run(std::string_view data, std::size_t split) {
  Outcome out;
  RequestParser parser;
  zandrel::server::configureRequestParser(parser);
  beast::flat_buffer buf;
  bool ok = feed(parser, buf, data.substr(0, split), out);
  if (ok) ok = feed(parser, buf, data.substr(split), out);
  if (ok && !parser.is_done() && parser.is_header_done()) {
    // The peer closed: the parser learns that the body ends here.
    beast::error_code ec;
    parser.put_eof(ec);
    if (ec) out.error = ec.message();
  }
  if (parser.is_header_done()) takeHead(parser, out);
  out.done = parser.is_done();
  out.keep_alive = out.done && parser.keep_alive();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t split = size ? data[0] % (size + 1) : 0;
  Outcome whole = run(text, size);
  Outcome parts = run(text, split);
  // Beast checks a start line at once when it is complete in the first bytes
  // given, but once it has asked for more, waits for the whole head: a head
  // still awaited in one run may already be refused in the other.
  if (whole.pending() || parts.pending()) return 0;
  if (whole.text() != parts.text())
    std::fprintf(stderr, "whole: %s\nsplit at %zu: %s\n", whole.text().c_str(), split,
                 parts.text().c_str());
  FUZZ_CHECK(whole.text() == parts.text());
  return 0;
}
