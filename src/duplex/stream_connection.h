// One stream's connection after the upgrade: the socket and its single
// write path. The download loop writes whole messages, the upload reader
// writes control answers; they take turns first come, first served, and
// only one write is ever on the socket.
//
// Every member runs on the socket's executor (the connection's strand),
// so nothing here needs a lock. Owned through shared_ptr by the stream's
// tasks; its timers hold only weak references.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "duplex/stream_endpoint.h"

namespace zandrel::duplex {

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  enum class AnswerResult {
    sent,
    dropped,  // not sent within its time; the connection is still sound
    failed,   // a close was sent before, or the write failed
  };

  StreamConnection(boost::asio::ip::tcp::socket socket, StreamLimits limits);

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Writes the bytes whole, without time limit (the handshake answer).
  boost::asio::awaitable<bool> writeAll(std::string_view bytes);

  // Writes one message, header then payload. With payload_file (a file
  // holding the same bytes as payload) the payload goes out by sendfile,
  // without a copy; otherwise header and payload go as one gathered write.
  // Fails once a close answer has gone out or an earlier write broke the
  // connection, when it makes no progress for limits.stuck_write, or when it
  // is still unfinished limits.stop_grace after sessionEnded().
  boost::asio::awaitable<bool> writeMessage(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload,
                                            int payload_file = -1);

  // Sends a control answer if it can be sent by read_at + limits.answer,
  // waiting first for a message write under way. A close answer makes every
  // later write fail.
  boost::asio::awaitable<AnswerResult> writeAnswer(std::string_view frame,
                                                   Clock::time_point read_at, bool is_close);

  // The session has ended: a message write under way gets stop_grace more.
  void sessionEnded();

  // Closes the socket at once, without a close frame; pending operations
  // complete with an error.
  void close();

 private:
  boost::asio::awaitable<bool> sendGathered(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload);
  boost::asio::awaitable<bool> sendFromFile(std::span<const std::uint8_t> header, int file,
                                            std::size_t size);
  boost::asio::awaitable<bool> acquireWrite(Clock::time_point deadline);
  void releaseWrite();
  // Bytes the kernel holds for the peer (sent but unacknowledged, or not
  // yet sent); -1 when it cannot tell.
  int unackedBytes();
  void armWatchdog(Clock::time_point at);
  void onWatchdog();

  boost::asio::ip::tcp::socket socket_;
  const StreamLimits limits_;
  bool non_blocking_ = false;  // the socket never blocks our own calls

  // The write turn.
  bool writing_ = false;                          // a writer holds the turn
  boost::asio::steady_timer* waiter_ = nullptr;   // the writer waiting for it
  bool handed_over_ = false;                      // the turn went to the waiter
  bool close_sent_ = false;                       // a close answer went out
  bool broken_ = false;                           // a write failed or was cut

  // Progress of the message write under way.
  bool message_writing_ = false;
  Clock::time_point last_progress_{};
  Clock::time_point stop_deadline_ = Clock::time_point::max();
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  int unacked_at_arm_ = -1;

  // The answer write under way.
  boost::asio::steady_timer answer_timer_;
  std::uint64_t answer_generation_ = 0;
  bool answer_timed_out_ = false;
};

}  // namespace zandrel::duplex
