#include "server/echo_endpoint.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/reply.h"
#include "ws/handshake.h"
#include "ws/message_reader.h"

namespace zandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes all of `bytes`; false on failure or when the write takes longer
// than `limit`.
asio::awaitable<bool> writeWithin(beast::tcp_stream& stream, std::string_view bytes,
                                  std::chrono::steady_clock::duration limit) {
  stream.expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return !ec;
}

}  // namespace

EchoSockets::EchoSockets(std::int64_t max)
    : max_(max), held_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

std::shared_ptr<const void> EchoSockets::reserve() const {
  std::int64_t held = held_->load(std::memory_order_relaxed);
  do {
    if (held >= max_) return nullptr;
  } while (!held_->compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return std::shared_ptr<const void>(held_.get(), [count = held_](const void*) {
    count->fetch_sub(1, std::memory_order_relaxed);
  });
}

EchoUpgrade checkEchoRequest(const EchoSockets& sockets, const http::Request& req) {
  EchoUpgrade up;
  ws::UpgradeCheck check = ws::checkUpgrade(req);
  if (check.status != 0) {
    up.refusal = ws::upgradeRefusal(check.status);
    return up;
  }
  up.slot = sockets.reserve();
  if (!up.slot) {
    http::writeError(up.refusal, 503, "too many echo sockets");
    return up;
  }
  up.accepted = true;
  up.handshake = ws::handshakeAnswer(check.accept);
  return up;
}

asio::awaitable<void> runEcho(tcp::socket socket, EchoUpgrade up, EchoLimits limits) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  bool closing = false;
  try {
    if (co_await writeWithin(stream, up.handshake, limits.idle)) {
      ws::MessageReader reader(limits.max_message);
      std::array<std::uint8_t, 4096> buf;
      std::string out;  // the replies to one read, sent as one write
      bool reading = true;
      while (reading) {
        stream.expires_after(limits.idle);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
        std::span<const std::uint8_t> rest(buf.data(), n);
        out.clear();
        while (!rest.empty() && reading) {
          ws::MessageReader::Step step = reader.consume(rest);
          rest = rest.subspan(step.used);
          switch (step.kind) {
            case ws::MessageReader::Kind::need_more:
              break;
            case ws::MessageReader::Kind::message:
              out += ws::dataFrame(step.opcode, step.payload);
              break;
            case ws::MessageReader::Kind::answer:
              out += step.answer.view();
              break;
            case ws::MessageReader::Kind::close:
              out += step.answer.view();
              closing = !step.answer.empty();
              reading = false;
              break;
          }
        }
        if (!out.empty() && !co_await writeWithin(stream, out, limits.idle)) {
          closing = false;
          break;
        }
        if (ec) reading = false;
      }
    }
    if (closing) {
      // Read on until the peer closes too, so that our close frame is not
      // lost to a reset over bytes we left unread.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(limits.close_linger);
      std::array<char, 4096> sink;
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        (void)n;
        if (ec) break;
      }
    }
  } catch (...) {
    // Nothing is expected to throw; the socket is closed all the same.
  }
  stream.socket().close(ignored);
}

}  // namespace zandrel::server
