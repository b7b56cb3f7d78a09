#include "server/connection.h"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "duplex/stream_endpoint.h"
#include "server/address_text.h"
#include "server/request_head.h"
#include "server/response_writer.h"

namespace zandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Past this much unread body after the reply, the connection is closed
// rather than drained.
constexpr std::size_t kDrainLimit = 256 * 1024;

void writeStdout(const std::string& line) {
  if (line.empty()) return;
  // One write per line, so lines of concurrent requests never mix.
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string plainError(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

struct BodyState {
  std::size_t total = 0;
  bool complete = false;
  bool failed = false;
};

// Reads body bytes into req.body (up to kBodyKept) and discards the rest
// until `limit` bytes in all have been read or the body ends.
asio::awaitable<BodyState> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    bhttp::request_parser<bhttp::buffer_body>& parser,
                                    http::Request& req, std::size_t limit, BodyState st) {
  std::array<char, 16384> chunk;
  while (!parser.is_done() && st.total < limit) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      st.failed = true;
      co_return st;
    }
    std::size_t got = chunk.size() - parser.get().body().size;
    if (req.body.size() < http::kBodyKept) {
      std::size_t keep = std::min(got, http::kBodyKept - req.body.size());
      req.body.append(chunk.data(), keep);
      if (keep < got) req.body_truncated = true;
    } else if (got > 0) {
      req.body_truncated = true;
    }
    st.total += got;
  }
  st.complete = parser.is_done();
  co_return st;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      duplex::Manager& manager, Clock& clock,
                                      ConnectionLimits limits) {
  std::string peer = endpointText(socket.remote_endpoint());
  boost::system::error_code lec;
  auto local_ep = socket.local_endpoint(lec);
  std::string local = lec ? std::string() : endpointText(local_ep);

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    // Between requests: the idle limit until the next request's first byte.
    if (!first && buffer.size() == 0) {
      stream.expires_after(limits.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    RequestParser parser;
    configureRequestParser(parser);
    stream.expires_after(limits.header);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    (void)hn;
    if (hec) {
      if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
          hec == asio::error::eof || hec == asio::error::connection_reset ||
          hec == asio::error::operation_aborted) {
        break;
      }
      std::string reply = hec == bhttp::error::header_limit
                              ? plainError(431, "Request Header Fields Too Large")
                              : plainError(400, "Bad Request");
      stream.expires_after(limits.header);
      co_await asio::async_write(stream, asio::buffer(reply), kTuple);
      break;
    }
    stream.expires_never();  // no limit on reading a body or writing a reply

    Instant started = clock.now();
    const auto& head = parser.get();
    http::Request req;
    req.method = std::string(head.method_string());
    req.version = head.version();
    req.peer = peer;
    req.local = local;
    for (const auto& field : head) req.headers.add(field.name_string(), field.value());
    if (!splitTarget(head.target(), req)) {
      std::string reply = plainError(400, "Bad Request");
      co_await asio::async_write(stream, asio::buffer(reply), kTuple);
      break;
    }
    if (req.version == 11 && !req.headers.has("Host")) {
      std::string reply = plainError(400, "Bad Request: missing required Host header");
      co_await asio::async_write(stream, asio::buffer(reply), kTuple);
      break;
    }

    BodyState body;
    if (!parser.is_done()) {
      if (http::equalsIgnoreCase(req.headers.get("Expect"), "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        (void)wn;
        if (wec) break;
      }
      body = co_await readBody(stream, buffer, parser, req, http::kBodyKept, body);
      if (body.failed) break;
    } else {
      body.complete = true;
    }

    Routed routed = router.route(req);
    if (routed.is_stream) {
      // A peer that sent bytes after its request, before the answer, is cut off.
      if (buffer.size() > 0 || !body.complete) break;
      tcp::socket raw = stream.release_socket();  // its timers go with the stream
      co_await duplex::runStream(manager, std::move(raw), std::move(routed.upgrade));
      co_return;
    }

    http::Response& res = routed.response;
    bool keep_alive = parser.keep_alive() && !res.close;
    bool head_only = req.method == "HEAD";
    std::string head_text = serializeHead(res, !keep_alive, keep_alive && req.version == 10,
                                          clock.now());
    std::array<asio::const_buffer, 2> out{asio::buffer(head_text),
                                          asio::buffer(res.body.data(), head_only ? 0 : res.body.size())};
    // Logged when the handler has returned, before the reply goes out: a
    // client's next request is never logged ahead of this one.
    writeStdout(logLine(req, clock.now() - started));
    auto [wec, wn] = co_await asio::async_write(stream, out, kTuple);
    (void)wn;
    if (wec || !keep_alive) break;

    if (!body.complete) {
      body = co_await readBody(stream, buffer, parser, req, kDrainLimit, body);
      if (body.failed || !body.complete) break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace zandrel::server
