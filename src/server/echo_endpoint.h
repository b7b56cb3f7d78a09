// The path "/api/echo": a WebSocket of its own that sends every small text
// or binary message straight back, for latency probes. It belongs to no
// session: nothing it carries is counted, and it is not logged.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cfg/limits.h"
#include "http/http_types.h"

namespace zandrel::server {

// The places for open echo sockets, process-wide. Copies share the count;
// a place is given back when the last copy of its slot goes. Safe from any
// thread.
class EchoSockets {
 public:
  explicit EchoSockets(std::int64_t max = limits::kEchoMaxSockets);
  // A place, or null when max are held.
  std::shared_ptr<const void> reserve() const;
  std::int64_t held() const { return held_->load(std::memory_order_relaxed); }

 private:
  std::int64_t max_;
  std::shared_ptr<std::atomic<std::int64_t>> held_;
};

struct EchoUpgrade {
  bool accepted = false;
  http::Response refusal;            // when !accepted: the complete refusal reply
  std::string handshake;             // when accepted: the exact bytes of the 101 answer
  std::shared_ptr<const void> slot;  // when accepted: held until the socket has ended
};

// The upgrade checks of the stream path (method, headers, origin, key),
// then a place: 503 "too many echo sockets" when none is free.
EchoUpgrade checkEchoRequest(const EchoSockets& sockets, const http::Request& req);

struct EchoLimits {
  std::size_t max_message = limits::kEchoMaxMessage;
  std::chrono::steady_clock::duration idle = limits::kEchoIdleTime;
  std::chrono::steady_clock::duration close_linger = limits::kEchoCloseLinger;
};

// Takes over an accepted connection: writes the handshake, sets
// TCP_NODELAY, and sends back each message of at most max_message bytes
// with its opcode as soon as it is whole. Control frames are answered as on
// the stream path; a larger message gets close 1009, a text message that is
// not UTF-8 close 1007. Ends after idle without a byte from the peer, when
// a reply makes no progress for idle, or after the close. Never throws.
boost::asio::awaitable<void> runEcho(boost::asio::ip::tcp::socket socket, EchoUpgrade up,
                                     EchoLimits limits = {});

}  // namespace zandrel::server
