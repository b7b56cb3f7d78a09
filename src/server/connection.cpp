#include "server/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "duplex/stream_endpoint.h"
#include "http/reply.h"
#include "netinfo/address_text.h"
#include "server/line_log.h"
#include "server/request_head.h"
#include "server/response_writer.h"

namespace zandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

std::string plainError(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// Writes all of `buffers`; fails with a timeout when a write makes no
// progress for `stall`. Leaves the stream without an expiry.
template <class Buffers>
asio::awaitable<boost::system::error_code> writeAll(beast::tcp_stream& stream,
                                                    const Buffers& buffers, Duration stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(stall);
    auto [ec, n] = co_await stream.async_write_some(rest, kTuple);
    if (ec) co_return ec;
    rest.consume(n);
  }
  stream.expires_never();
  co_return boost::system::error_code{};
}

// The refusal for a request whose header names a body framing or host that
// this server will not guess at, or empty. A Transfer-Encoding must be
// "chunked" alone: one that does not end in "chunked" leaves the body's end
// unknown (400); other codings before it are not implemented here (501).
// More than one Host header is 400.
std::string framingRefusal(const http::Request& req) {
  if (req.headers.all("Host").size() > 1)
    return plainError(400, "Bad Request: more than one Host header");
  std::vector<std::string> codings;
  for (const std::string& value : req.headers.all("Transfer-Encoding")) {
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t comma = value.find(',', i);
      if (comma == std::string::npos) comma = value.size();
      std::string_view token(value.data() + i, comma - i);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) codings.emplace_back(token);
      i = comma + 1;
    }
  }
  if (codings.empty()) {
    if (req.headers.has("Transfer-Encoding"))
      return plainError(400, "Bad Request: unsupported Transfer-Encoding");
    return {};
  }
  if (!http::equalsIgnoreCase(codings.back(), "chunked") ||
      std::count_if(codings.begin(), codings.end(), [](const std::string& c) {
        return http::equalsIgnoreCase(c, "chunked");
      }) > 1) {
    return plainError(400, "Bad Request: unsupported Transfer-Encoding");
  }
  if (codings.size() > 1) return plainError(501, "Not Implemented: unsupported Transfer-Encoding");
  return {};
}

// Network endings that are part of a LAN's life, not worth a log line.
bool isPeerError(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected || ec == asio::error::timed_out ||
         ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

struct BodyState {
  std::size_t total = 0;
  bool complete = false;
  bool failed = false;
  bool malformed = false;  // the body broke the framing (a bad chunk)
};

// Reads body bytes into req.body (up to kBodyKept) and discards the rest
// until `limit` bytes in all have been read or the body ends; the caller
// sets the stream's expiry.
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
      st.malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                     !isPeerError(ec);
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

// What a connection keeps from one request to the next.
struct HttpConnection {
  HttpConnection(tcp::socket socket, std::string peer_text, std::string local_text,
                 ConnectionLimits connection_limits)
      : stream(std::move(socket)),
        peer(std::move(peer_text)),
        local(std::move(local_text)),
        limits(connection_limits) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes read past the request being handled
  const std::string peer;     // as the request record shows them
  const std::string local;
  const ConnectionLimits limits;
};

// Waits for the next request (the idle limit until its first byte, except
// for the first request, whose header limit runs from the accept) and reads
// its header; the slot is busy from the first byte. False when the
// connection is to end (displaced while idle, among others); a header that
// cannot be read gets its refusal first.
asio::awaitable<bool> readRequestHead(HttpConnection& c, RequestParser& parser, bool first,
                                      ConnectionSlot& slot) {
  c.stream.expires_after(first ? c.limits.header : c.limits.idle);
  if (c.buffer.size() == 0) {
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
    if (ec) co_return false;
    c.buffer.commit(n);
  }
  if (!slot.markBusy()) co_return false;
  configureRequestParser(parser);
  if (!first) c.stream.expires_after(c.limits.header);
  auto [hec, hn] = co_await bhttp::async_read_header(c.stream, c.buffer, parser, kTuple);
  (void)hn;
  if (hec) {
    if (isPeerError(hec)) co_return false;
    std::string reply = hec == bhttp::error::header_limit
                            ? plainError(431, "Request Header Fields Too Large")
                            : plainError(400, "Bad Request");
    co_await writeAll(c.stream, asio::buffer(reply), c.limits.write_stall);
    co_return false;
  }
  c.stream.expires_never();
  co_return true;
}

// Fills the request record from the parsed head. Returns the refusal that
// ends the connection, or empty.
std::string takeRequestHead(const HttpConnection& c, const RequestParser& parser,
                            http::Request& req) {
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  req.version = head.version();
  req.peer = c.peer;
  req.local = c.local;
  for (const auto& field : head) req.headers.add(field.name_string(), field.value());
  if (!splitTarget(head.target(), req)) return plainError(400, "Bad Request");
  if (req.version == 11 && !req.headers.has("Host"))
    return plainError(400, "Bad Request: missing required Host header");
  return framingRefusal(req);
}

// Reads the body into the record, up to kBodyKept bytes, after a
// "100 Continue" when the client waits for one. failed: the connection is
// to end (a malformed body has had its refusal).
asio::awaitable<BodyState> readRequestBody(HttpConnection& c, RequestParser& parser,
                                           http::Request& req) {
  BodyState body;
  if (parser.is_done()) {
    body.complete = true;
    co_return body;
  }
  if (http::equalsIgnoreCase(req.headers.get("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (co_await writeAll(c.stream, asio::buffer(kContinue), c.limits.write_stall)) {
      body.failed = true;
      co_return body;
    }
  }
  c.stream.expires_after(c.limits.body);
  body = co_await readBody(c.stream, c.buffer, parser, req, http::kBodyKept, body);
  c.stream.expires_never();
  if (body.malformed) {
    std::string reply = plainError(400, "Bad Request: malformed chunked body");
    co_await writeAll(c.stream, asio::buffer(reply), c.limits.write_stall);
  }
  co_return body;
}

// The connection's socket as a socket on a new strand of `home`: the same
// descriptor with every option set on it, now served by home's threads.
// Empty when the descriptor could not be taken over (the connection is
// closed then).
tcp::socket moveSocket(tcp::socket from, const asio::any_io_executor& home) {
  boost::system::error_code ec;
  const auto local = from.local_endpoint(ec);
  tcp::socket to(asio::make_strand(home));
  if (ec) return to;
  const int fd = from.release(ec);
  if (ec) return to;
  to.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return to;
}

// A stream or an echo socket takes the connection over and gives its HTTP
// place back: a stream is counted by the manager, echo sockets have places
// of their own. A stream moves to the stream threads when the server has
// them (the connection's coroutine ends then), so that requests, echoes
// and the monitor's tick never wait behind the streams' turns.
asio::awaitable<void> handOver(tcp::socket raw, Routed& routed, duplex::Manager& manager,
                               ConnectionSlot& slot, const asio::any_io_executor& stream_home) {
  slot.release();
  if (!routed.is_stream) {
    co_await runEcho(std::move(raw), std::move(routed.echo));
  } else if (!stream_home) {
    co_await duplex::runStream(manager, std::move(raw), std::move(routed.upgrade));
  } else {
    tcp::socket moved = moveSocket(std::move(raw), stream_home);
    if (!moved.is_open()) co_return;
    auto ex = moved.get_executor();
    asio::co_spawn(ex, duplex::runStream(manager, std::move(moved), std::move(routed.upgrade)),
                   ReportFailure{"stream"});
  }
}

// Writes the reply, logged when the handler has returned and before the
// reply goes out (a client's next request is never logged ahead of this
// one), then drains what is left of the body. False when the connection is
// to end.
asio::awaitable<bool> answer(HttpConnection& c, RequestParser& parser, http::Request& req,
                             const http::Response& res, Clock& clock, Instant started,
                             BodyState body) {
  bool keep_alive = parser.keep_alive() && !res.close;
  bool head_only = req.method == "HEAD";
  std::string head_text =
      serializeHead(res, !keep_alive, keep_alive && req.version == 10, clock.now());
  std::array<asio::const_buffer, 2> out{
      asio::buffer(head_text), asio::buffer(res.body.data(), head_only ? 0 : res.body.size())};
  LineLog::standardOutput().write(logLine(req, clock.now() - started));
  auto wec = co_await writeAll(c.stream, out, c.limits.write_stall);
  if (wec || !keep_alive) co_return false;
  if (!body.complete) {
    c.stream.expires_after(c.limits.body);
    body = co_await readBody(c.stream, c.buffer, parser, req, limits::kHttpDrainBytes, body);
    c.stream.expires_never();
    if (body.failed || !body.complete) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> refuseBusy(tcp::socket socket, Clock& clock, Duration linger,
                                 ConnectionSlot slot) {
  http::Response res;
  http::writeError(res, 503, "server busy");
  std::string head = serializeHead(res, true, false, clock.now());
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(res.body)};
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(linger);
  auto [wec, wn] = co_await asio::async_write(stream, out, kTuple);
  (void)wn;
  if (!wec) {
    // Read what the peer sent until it closes, so that closing does not
    // reset the connection before the peer has read the answer.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      (void)n;
      if (ec) break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  slot.release();
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      duplex::Manager& manager, Clock& clock,
                                      ConnectionLimits limits, ConnectionSlot slot,
                                      asio::any_io_executor stream_home) {
  boost::system::error_code pec, lec;
  auto peer_ep = socket.remote_endpoint(pec);
  if (pec) co_return;  // gone before its first byte: nothing to serve
  std::string peer = netinfo::endpointText(peer_ep);
  auto local_ep = socket.local_endpoint(lec);
  std::string local = lec ? std::string() : netinfo::endpointText(local_ep);
  HttpConnection c(std::move(socket), std::move(peer), std::move(local), limits);
  slot.attach(&c.stream.socket());

  for (bool first = true;; first = false) {
    RequestParser parser;
    if (!co_await readRequestHead(c, parser, first, slot)) break;
    Instant started = clock.now();
    http::Request req;
    if (std::string refusal = takeRequestHead(c, parser, req); !refusal.empty()) {
      co_await writeAll(c.stream, asio::buffer(refusal), c.limits.write_stall);
      break;
    }
    BodyState body = co_await readRequestBody(c, parser, req);
    if (body.failed) break;

    Routed routed = router.route(req);
    if (routed.is_stream || routed.is_echo) {
      // A peer that sent bytes after its request, before the answer, is cut off.
      if (c.buffer.size() > 0 || !body.complete) break;
      // The socket's timers go with the stream.
      co_await handOver(c.stream.release_socket(), routed, manager, slot, stream_home);
      co_return;
    }
    if (!co_await answer(c, parser, req, routed.response, clock, started, body)) break;
    // Bytes of the next request already read keep it busy.
    if (c.buffer.size() == 0) slot.markIdle();
  }
  slot.release();  // before the socket goes
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace zandrel::server
