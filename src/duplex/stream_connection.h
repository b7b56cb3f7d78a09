// One stream's connection after the upgrade: the socket, its single write
// path and the reads of its one reader. The download loop writes whole
// messages, the upload reader writes control answers, the snapshot pusher
// its frames; they take turns first come, first served, and only one write
// is ever on the socket.
//
// On a stream that also reads (takeTurnsWithReader), a message write hands
// the strand back after each turn's bytes (writeTurn()), as the upload
// reader does after its own (readTurn()): when the host's CPU is what
// limits, neither direction starves the other (a write that ran until the
// send buffer was full took several megabytes per turn against one read's
// quarter), and the turns lean towards the direction that has moved fewer
// bytes, so that both move the same. A download alone writes on until the
// socket would block.
//
// Every member runs on the socket's executor (the connection's strand),
// so nothing here needs a lock. Owned through shared_ptr by the stream's
// tasks; its timers hold only weak references.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/socket_discard.h"
#include "duplex/stream_limits.h"
#include "duplex/stream_turns.h"

namespace zandrel::duplex {

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  // The clock of the connection's Asio timers and write deadlines: the
  // real monotonic clock, not the injected zandrel::Clock (these times
  // guard the socket; no reported figure is computed from them).
  using TimerClock = std::chrono::steady_clock;

  enum class AnswerResult {
    sent,
    dropped,  // not sent within its time; the connection is still sound
    failed,   // a close was sent before, or the write failed
  };

  // Called with the payload bytes the peer acknowledged since the last call;
  // never with 0 or less.
  using DeliveryReport = std::function<void(std::int64_t)>;

  // Sets the stream socket's keepalive and user timeout (a vanished peer
  // ends the connection in bounded time).
  StreamConnection(boost::asio::ip::tcp::socket socket, StreamLimits limits,
                   DeliveryReport on_delivered = {});

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Writes the bytes whole, without time limit (the handshake answer). They
  // are not payload.
  boost::asio::awaitable<bool> writeAll(std::string_view bytes);

  // Writes one message, header then payload; the payload is reported as the
  // peer acknowledges it, periodically while the write is under way (see
  // StreamLimits::delivery_report) and once when it ends. With payload_file (a file
  // holding the same bytes as payload) the payload goes out by sendfile,
  // without a copy; otherwise header and payload go as one gathered write.
  // Fails once a close answer has gone out or an earlier write broke the
  // connection, when the peer acknowledges nothing for limits.stuck_write, or when it
  // is still unfinished limits.stop_grace after sessionEnded().
  boost::asio::awaitable<bool> writeMessage(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload,
                                            int payload_file = -1);

  // Sends a control answer if it can be sent by read_at + limits.answer,
  // waiting first for a message write under way. A close answer makes every
  // later write fail.
  boost::asio::awaitable<AnswerResult> writeAnswer(std::string_view frame,
                                                   TimerClock::time_point read_at, bool is_close);

  // Sends a frame of the host's own (not payload) if the write can begin by
  // `deadline`, waiting first for the writes before it; `make` builds the
  // frame once the turn is held, so that it is as fresh as it can be, and
  // may return nothing to send nothing. False when nothing was sent: no
  // turn in time, no frame, or the connection failed. The write is watched
  // as a message's is (limits.stuck_write, limits.stop_grace after
  // sessionEnded()): a peer that takes nothing does not hold the turn.
  boost::asio::awaitable<bool> writeFrame(std::function<std::string()> make,
                                          TimerClock::time_point deadline);

  // The stream's reader runs on the same strand: message writes give it a
  // turn after every writeTurn() bytes. both_ways: the reader takes the
  // peer's payload (not only its counts), and the turns balance the two
  // directions' bytes. Call before the first writeMessage.
  void takeTurnsWithReader(bool both_ways) {
    reader_turns_ = true;
    balance_turns_ = both_ways;
  }
  // The turns of the two directions: writeTurnBytes() and readTurnBytes()
  // on a stream that moves
  // payload both ways, else kTurnBytes.
  std::size_t writeTurn() const;
  std::size_t readTurn() const;

  // The session has ended: a message write under way gets stop_grace more.
  void sessionEnded();

  // Reports the payload acknowledged since the last report, if any. Call it
  // before close() to count what the peer received up to the end.
  void reportDelivered();

  // Waits, reporting as it goes, until the peer has acknowledged everything
  // written or limits.answer has passed; at once on a broken connection.
  // For a stream that the peer ends while it still reads.
  boost::asio::awaitable<void> settleDelivery();

  // The reads of the stream's one reader (the upload reader); they leave
  // the write path alone.
  //
  // Reads what the socket holds, up to into.size(), without waiting: true
  // with n and ec (eof, or the failure) when the call is done, false when
  // the socket had nothing yet.
  bool readNow(std::span<std::uint8_t> into, std::size_t& n, boost::system::error_code& ec);
  // Waits for bytes and reads what there is, up to into.size().
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      std::span<std::uint8_t> into);
  // Drops at most scratch.size() of the bytes the socket holds, without
  // waiting and without copying them out of the kernel (discardFromSocket).
  DiscardResult dropNow(std::span<std::uint8_t> scratch);
  // Waits until the socket has bytes to read; false when the wait failed
  // (the connection was closed).
  boost::asio::awaitable<bool> waitReadable();

  // Closes the socket at once, without a close frame; pending operations
  // complete with an error.
  void close();

 private:
  boost::asio::awaitable<bool> sendGathered(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload);
  boost::asio::awaitable<bool> sendFromFile(std::span<const std::uint8_t> header, int file,
                                            std::size_t size);
  boost::asio::awaitable<bool> acquireWrite(TimerClock::time_point deadline);
  void releaseWrite();
  // Bytes the kernel holds for the peer (sent but unacknowledged, or not
  // yet sent); -1 when it cannot tell.
  int unackedBytes();
  // Books n bytes just written, the first control_bytes of them not payload.
  void wrote(std::size_t n, std::size_t control_bytes);
  void armWatchdog(TimerClock::time_point at);
  void onWatchdog();
  void armReport(TimerClock::time_point at);
  void onReport();
  // The next report's time, on the process's grid (see delivery_grid.h).
  TimerClock::time_point nextReport() const;

  boost::asio::ip::tcp::socket socket_;
  const StreamLimits limits_;
  bool non_blocking_ = false;  // the socket never blocks our own calls
  bool reader_turns_ = false;   // see takeTurnsWithReader()
  bool balance_turns_ = false;  // likewise

  // The write turn, handed to its waiters first come, first served: the
  // download loop, the reader's answers and the host's own frames may all
  // wait for it at once.
  struct TurnWaiter {
    boost::asio::steady_timer* timer;
    bool handed_over = false;  // the turn went to this waiter
  };
  bool writing_ = false;                          // a writer holds the turn
  std::deque<TurnWaiter*> waiters_;               // the writers waiting for it, in order
  bool close_sent_ = false;                       // a close answer went out
  bool broken_ = false;                           // a write failed or was cut

  // Progress of the message write (or host frame write) under way, which
  // the watchdog bounds: the last time the peer acknowledged more (or the
  // write began).
  bool message_writing_ = false;
  TimerClock::time_point last_progress_{};
  TimerClock::time_point stop_deadline_ = TimerClock::time_point::max();
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;

  // Delivery, in offsets of the byte stream written since the upgrade.
  // Every byte is payload except the spans in control_ (handshake, frame
  // headers, control answers), kept only until the peer acknowledged them;
  // adjacent spans merge, so there are a few at most (one per message
  // header in the socket's buffer).
  struct Span {
    std::uint64_t begin, end;
  };
  const DeliveryReport on_delivered_;
  std::uint64_t written_ = 0;          // bytes handed to the kernel
  std::uint64_t read_ = 0;             // bytes read or dropped by the reader
  std::uint64_t acked_ = 0;            // of those, acknowledged by the peer
  std::deque<Span> control_;           // unacknowledged spans that are not payload
  std::uint64_t control_acked_ = 0;    // non-payload bytes before control_.front()
  std::uint64_t payload_reported_ = 0; // payload bytes reported so far
  boost::asio::steady_timer report_timer_;
  bool report_armed_ = false;

  // The answer write under way.
  boost::asio::steady_timer answer_timer_;
  std::uint64_t answer_generation_ = 0;
  bool answer_timed_out_ = false;
};

}  // namespace zandrel::duplex
