// The path "/api/echo": a WebSocket of its own that sends every small text
// or binary message straight back, for latency probes. It belongs to no
// session: nothing it carries is counted, and it is not logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cfg/limits.h"
#include "http/http_types.h"

namespace zandrel::server {

class EchoSockets;

// One echo socket's place. Its socket may be made to give way to another
// peer's (EchoSockets::reserve); the place is given back when the last
// reference to it goes.
class EchoPlace : public std::enable_shared_from_this<EchoPlace> {
 public:
  ~EchoPlace();
  EchoPlace(const EchoPlace&) = delete;
  EchoPlace& operator=(const EchoPlace&) = delete;

  // On the socket's strand, before the socket serves: a displacement from
  // now cancels what `socket` waits for. False when the place has already
  // given way: the socket must end at once.
  bool attach(boost::asio::any_io_executor strand, boost::asio::ip::tcp::socket* socket);
  // On the strand, before the socket goes.
  void detach() { socket_ = nullptr; }
  // On the strand: whether the place has given way and its socket was
  // cancelled.
  bool cancelled() const { return cancelled_; }

 private:
  friend class EchoSockets;
  struct Table;
  EchoPlace(std::shared_ptr<Table> table, std::string peer)
      : table_(std::move(table)), peer_(std::move(peer)) {}
  void cancelOnStrand();

  const std::shared_ptr<Table> table_;
  const std::string peer_;
  // Guarded by the table's mutex (Table::mu): whether the place is still
  // counted, whether it gave way, and the strand to cancel it on.
  bool counted_ = true;
  bool displaced_ = false;
  std::optional<boost::asio::any_io_executor> strand_;
  // On the strand only.
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  bool cancelled_ = false;
};

// The places for open echo sockets, process-wide, and each peer's share of
// them. A peer may hold more than its share while nobody else wants one;
// when every place is held and a newcomer's peer holds less than its
// share, the oldest socket of the peer holding the most (above its share)
// gives way. Copies share the places. Safe from any thread.
class EchoSockets {
 public:
  explicit EchoSockets(std::int64_t max = limits::kEchoMaxSockets,
                       std::int64_t per_peer = limits::kEchoSocketsPerPeer);
  // A place for a socket of `peer` (peerShareKey), or null when none may be
  // had.
  std::shared_ptr<EchoPlace> reserve(const std::string& peer) const;
  std::int64_t held() const;

 private:
  std::shared_ptr<EchoPlace::Table> table_;
};

struct EchoUpgrade {
  bool accepted = false;
  http::Response refusal;            // when !accepted: the complete refusal reply
  std::string handshake;             // when accepted: the exact bytes of the 101 answer
  std::shared_ptr<EchoPlace> slot;   // when accepted: held until the socket has ended
};

// The upgrade checks of the stream path (method, headers, origin, key),
// then a place for the request's peer: 503 "too many echo sockets" when
// none may be had.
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
// not UTF-8 close 1007. Ends at once, without a close frame, when its place
// gives way to another peer's socket. Ends after idle without a byte from the peer, when
// a reply makes no progress for idle, or after the close. Never throws.
boost::asio::awaitable<void> runEcho(boost::asio::ip::tcp::socket socket, EchoUpgrade up,
                                     EchoLimits limits = {});

}  // namespace zandrel::server
