// The client's HTTP plumbing, shared by the run, the latency probes and the
// streams' upgrade: a socket that a deadline closes, the reading of an
// answer up to its end, and one request on a connection of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "load/http_reply.h"

namespace zandrel::load {

// A socket and whether its deadline closed it. Shared with the deadline's
// handler, which may run after the exchange has ended; touched only on the
// socket's executor.
struct TimedSocket {
  explicit TimedSocket(const boost::asio::any_io_executor& ex) : socket(ex) {}
  boost::asio::ip::tcp::socket socket;
  bool timed_out = false;
};

// Closes the socket `limit` from now: whatever waits on it then ends with an
// error. Going away first (the exchange ended in time) cancels it.
class SocketDeadline {
 public:
  SocketDeadline(std::shared_ptr<TimedSocket> s, std::chrono::steady_clock::duration limit);
  ~SocketDeadline() { timer_.cancel(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

 private:
  boost::asio::steady_timer timer_;
};

// An answer as far as it was read.
struct ReplyRead {
  std::string raw;                // every byte read
  std::optional<ReplyHead> head;  // once whole; status 0 when it does not parse
  boost::system::error_code ec;   // what the socket ended the reading with, if anything
  bool too_long = false;          // more than the limit came before the end

  // What followed the head: the body (cut to Content-Length), or the first
  // bytes of the stream after an upgrade. Empty without a head.
  std::string afterHead() const;
};

struct ReplyLimits {
  std::size_t max_bytes = 16384;
  // The head of a 101 ends the answer: what follows belongs to the stream.
  bool stop_at_upgrade = false;
};

// Reads until the head and as much body as its Content-Length says are in
// (just the head for a 101 when asked, or for a head that does not parse),
// the socket ends, or more than max_bytes came. `first_bytes` runs once,
// when the first bytes arrive.
boost::asio::awaitable<ReplyRead> readReply(boost::asio::ip::tcp::socket& s, ReplyLimits limits,
                                            std::function<void()> first_bytes = {});

// One request on a connection of its own, over within `limit`.
struct Exchange {
  boost::system::error_code connect_error;  // set: it never connected
  bool timed_out = false;                   // the deadline closed the socket
  ReplyRead reply;                          // the answer as far as it came
  Instant start;                            // before the connect
  Instant connected;                        // unset when it never connected
  Instant written;                          // the request handed to the kernel
  Instant first_bytes;                      // unset when no byte of the answer came

  // Why there is no answer to use, or empty: a text for the user.
  std::string failure() const;
};

boost::asio::awaitable<Exchange> exchange(boost::asio::ip::tcp::endpoint ep, std::string request,
                                          std::chrono::steady_clock::duration limit, std::size_t max_bytes,
                                          const Clock& clock);

// The text of a request of the client's, "Connection: close".
std::string requestText(const std::string& method, const std::string& target, const std::string& host_port,
                        const std::string& body = {});

}  // namespace zandrel::load
