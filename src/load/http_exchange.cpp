/*
 * Carries one HTTP request over a fresh connection under a single deadline and notes the time of
 * each step. exchange() arms the deadline, connects, writes and hands the socket to readReply(),
 * which collects bytes until the answer is whole. The deadline works only by closing the shared
 * socket, so a timeout reaches the waiting step as an ordinary socket error and the timed_out flag
 * tells the two apart.
 */
#include "load/http_exchange.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asio/tuple_token.h"

namespace zandrel::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void closeAtDeadline(std::shared_ptr<TimedSocket> s, boost::system::error_code ec) {
  if (ec) return;  // cancelled: the exchange ended in time
  s->timed_out = true;
  boost::system::error_code ignored;
  s->socket.close(ignored);
}

// The answer is whole: its head, and its body as far as the head says.
bool replyComplete(const ReplyRead& r, bool stop_at_upgrade) {
  if (!r.head) return false;
  if (r.head->status == 0 || (stop_at_upgrade && r.head->status == 101)) return true;
  // Without a usable Content-Length the answer is never whole by itself: reading goes on until the
  // socket ends or the size limit is passed.
  auto len = r.head->contentLength();
  return len && r.raw.size() >= r.head->size + *len;
}

}  // namespace

SocketDeadline::SocketDeadline(std::shared_ptr<TimedSocket> s, std::chrono::steady_clock::duration limit)
    : timer_(s->socket.get_executor(), limit) {
  // The handler owns a share of the socket, so it stays valid even if the handler runs after the
  // exchange has returned.
  timer_.async_wait(std::bind(closeAtDeadline, std::move(s), std::placeholders::_1));
}

std::string ReplyRead::afterHead() const {
  if (!head) return {};
  std::string rest = raw.substr(head->size);
  if (head->status != 101) {
    if (auto len = head->contentLength(); len && rest.size() > *len) rest.resize(*len);
  }
  return rest;
}

asio::awaitable<ReplyRead> readReply(tcp::socket& s, ReplyLimits limits, std::function<void()> first_bytes) {
  ReplyRead r;
  std::array<char, 16384> buf;
  while (!r.ec && !replyComplete(r, limits.stop_at_upgrade)) {
    // Checked before a read, not after, so raw can pass the limit by up to one buffer: with
    // max_bytes 4096 it may reach 20480.
    if (r.raw.size() > limits.max_bytes) {
      r.too_long = true;
      break;
    }
    std::size_t n = 0;
    std::tie(r.ec, n) = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // The callback is emptied before it is called, which keeps it to one run. An end of stream
    // without data has n == 0 and does not trigger it.
    if (n > 0 && first_bytes) std::exchange(first_bytes, nullptr)();
    r.raw.append(buf.data(), n);
    // Parsing starts again from the first byte each time, so a blank line split between two reads
    // is still found.
    if (!r.head) r.head = parseReplyHead(r.raw);
  }
  co_return r;
}

std::string Exchange::failure() const {
  if (connect_error) return timed_out ? "timed out" : connect_error.message();
  // A parsed head counts as success even if the body was cut or the deadline struck later; callers
  // that need the whole body must look at reply themselves.
  if (reply.head && reply.head->status != 0) return {};
  if (timed_out) return "timed out";
  if (reply.ec) return reply.ec.message();
  return "the answer is not HTTP";
}

asio::awaitable<Exchange> exchange(tcp::endpoint ep, std::string request, std::chrono::steady_clock::duration limit,
                                   std::size_t max_bytes, const Clock& clock) {
  Exchange out;
  auto s = std::make_shared<TimedSocket>(co_await asio::this_coro::executor);
  // Armed before the connect, so connecting, writing and reading share the one limit. Its
  // destructor cancels the timer on every way out.
  SocketDeadline deadline(s, limit);
  out.start = clock.now();
  std::tie(out.connect_error) = co_await s->socket.async_connect(ep, kTuple);
  if (out.connect_error) {
    out.timed_out = s->timed_out;
    co_return out;
  }
  out.connected = clock.now();
  auto [wec, wn] = co_await asio::async_write(s->socket, asio::buffer(request), kTuple);
  out.written = clock.now();
  if (wec) {
    out.reply.ec = wec;
  } else {
    out.reply = co_await readReply(s->socket, ReplyLimits{max_bytes},
                                   [&out, &clock] { out.first_bytes = clock.now(); });
  }
  out.timed_out = s->timed_out;
  boost::system::error_code ignored;
  s->socket.close(ignored);
  co_return out;
}

std::string requestText(const std::string& method, const std::string& target, const std::string& host_port,
                        const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host_port +
                  "\r\nUser-Agent: zandrel-load\r\nConnection: close\r\n";
  // A POST with an empty body still sends Content-Length: 0.
  if (method == "POST")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace zandrel::load
