/*
 * Carries one TCP stream: messages, answers and frames go out by turns, and the payload the peer
 * has acknowledged is reported to on_delivered_. Writers take the turn with acquireWrite and give
 * it back with releaseWrite, while wrote keeps the stream position and marks which bytes are
 * control. reportDelivered compares that position with the kernel's unacknowledged count, which
 * yields both the delivery figures and the progress the watchdog looks at. Timers cancel socket
 * operations to end writes that take too long; broken_ then keeps further frames off a stream cut
 * mid-frame. There is no locking, so calls and handlers must run one at a time on the socket's
 * executor.
 */
#include "duplex/stream_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "asio/tuple_token.h"
#include "cfg/limits.h"
#include "duplex/delivery_grid.h"
#include "duplex/stream_sendfile.h"

namespace zandrel::duplex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A peer whose link went down sends neither FIN nor RST: without these a
// stream that only reads would wait for it forever, and one that writes
// would retransmit for many minutes. Best effort: a host without one of
// them keeps the others.
void boundVanishedPeer(int fd) {
  auto set = [fd](int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits::kStreamKeepaliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits::kStreamKeepaliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, limits::kStreamKeepaliveCount);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limits::kStreamUserTimeout.count()));
}
}  // namespace

StreamConnection::StreamConnection(asio::ip::tcp::socket socket, StreamLimits limits,
                                   DeliveryReport on_delivered)
    : socket_(std::move(socket)),
      limits_(limits),
      watchdog_(socket_.get_executor()),
      on_delivered_(std::move(on_delivered)),
      report_timer_(socket_.get_executor()),
      answer_timer_(socket_.get_executor()) {
  // sendFromFile calls send and sendfile directly, which would block the thread on a blocking
  // socket. If the mode cannot be set, writeMessage uses sendGathered instead.
  error_code ec;
  socket_.native_non_blocking(true, ec);
  non_blocking_ = !ec;
  boundVanishedPeer(socket_.native_handle());
}

// Takes no write turn, so the caller must see to it that no other write is under way. The bytes
// count as control and never show up in the delivery reports.
asio::awaitable<bool> StreamConnection::writeAll(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  wrote(n, n);
  co_return !ec;
}

std::size_t StreamConnection::writeTurn() const {
  return balance_turns_ ? writeTurnBytes(written_, read_) : kTurnBytes;
}
std::size_t StreamConnection::readTurn() const {
  return balance_turns_ ? readTurnBytes(read_, written_) : kTurnBytes;
}

// Must be called after each write and in stream order, as ranges are built from written_ before it
// moves. Control bytes come first: 10 control bytes out of 60 written at position 500 give the
// range [500, 510) and move written_ to 560. Adjoining ranges are joined.
void StreamConnection::wrote(std::size_t n, std::size_t control_bytes) {
  if (control_bytes > 0) {
    if (!control_.empty() && control_.back().end == written_)
      control_.back().end += control_bytes;
    else
      control_.push_back({written_, written_ + control_bytes});
  }
  written_ += n;
}

void StreamConnection::reportDelivered() {
  const int unacked = unackedBytes();
  // A failed query gives -1, and a count above written_ would wrap the subtraction below.
  if (unacked < 0 || static_cast<std::uint64_t>(unacked) > written_) return;
  const std::uint64_t acked = written_ - static_cast<std::uint64_t>(unacked);
  // Bytes in the kernel whose write has not yet been counted make acked too low, so a value that
  // does not advance is ignored.
  if (acked <= acked_) return;
  acked_ = acked;
  last_progress_ = TimerClock::now();
  // With control ranges [0, 10) and [500, 510) and 505 bytes acknowledged, the first range is
  // dropped and adds 10, the second adds 5 below, and the payload is 490. Ranges are ordered and
  // disjoint, so only the front one can be partly acknowledged.
  while (!control_.empty() && control_.front().end <= acked_) {
    control_acked_ += control_.front().end - control_.front().begin;
    control_.pop_front();
  }
  std::uint64_t control = control_acked_;
  if (!control_.empty() && control_.front().begin < acked_) control += acked_ - control_.front().begin;
  const std::uint64_t payload = acked_ - control;
  // An acknowledgement of control bytes alone has already counted as progress for the watchdog,
  // but gives nothing to report.
  if (payload <= payload_reported_) return;
  const auto step = static_cast<std::int64_t>(payload - payload_reported_);
  payload_reported_ = payload;
  if (on_delivered_) on_delivered_(step);
}

// Polls until the peer has acknowledged what was written, for at most limits_.answer. A failed
// query also ends the wait, as -1 is not above zero. close() does not cancel this local timer, so
// a closed socket is noticed at the next wake-up.
asio::awaitable<void> StreamConnection::settleDelivery() {
  const TimerClock::time_point deadline = TimerClock::now() + limits_.answer;
  asio::steady_timer wait(socket_.get_executor());
  for (;;) {
    reportDelivered();
    if (broken_ || !socket_.is_open() || unackedBytes() <= 0 || TimerClock::now() >= deadline) {
      co_return;
    }
    wait.expires_after(
        std::min<TimerClock::duration>(limits_.delivery_report, deadline - TimerClock::now()));
    co_await wait.async_wait(kTuple);
  }
}

// Gives the turn in order of arrival; a caller that gets true must call releaseWrite once. A free
// turn is granted even when the deadline has passed. The queue holds pointers into this
// coroutine's frame, so an entry must be off the queue before the coroutine returns.
asio::awaitable<bool> StreamConnection::acquireWrite(TimerClock::time_point deadline) {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  asio::steady_timer wait(socket_.get_executor(), deadline);
  TurnWaiter me{&wait};
  waiters_.push_back(&me);
  co_await wait.async_wait(kTuple);
  if (me.handed_over) co_return true;  // also when the deadline passed as the turn came
  std::erase(waiters_, &me);           // the deadline passed, or close() woke us
  co_return false;
}

void StreamConnection::releaseWrite() {
  if (waiters_.empty()) {
    writing_ = false;
    return;
  }
  TurnWaiter* next = waiters_.front();  // writing_ stays set: the waiter holds the turn now
  waiters_.pop_front();
  // Set before the cancel, because the timer may already have expired: the waiter goes by this
  // flag and not by how its wait ended.
  next->handed_over = true;
  next->timer->cancel();
}

// Returns true once the kernel has taken the whole message, which does not mean that the peer has
// it. With a payload_file, the payload span only supplies the length, and the bytes are read from
// the start of the file.
asio::awaitable<bool> StreamConnection::writeMessage(std::span<const std::uint8_t> header,
                                                     std::span<const std::uint8_t> payload,
                                                     int payload_file) {
  if (close_sent_ || broken_) co_return false;
  if (!co_await acquireWrite(TimerClock::time_point::max())) co_return false;
  // Checked again because the connection may have closed or broken during the wait for the turn.
  // The turn is held by now and must be passed on.
  if (close_sent_ || broken_ || !socket_.is_open()) {
    releaseWrite();
    co_return false;
  }
  bool ok = false;
  {
    // Counts this message for as long as it is being written. It has to exist before armReport,
    // since nextReport derives its period from the count.
    MessageUnderWay counted;
    message_writing_ = true;
    last_progress_ = TimerClock::now();
    // A watchdog still armed from an earlier message is left alone: onWatchdog works out the due
    // time afresh from last_progress_.
    if (!watchdog_armed_) armWatchdog(std::min(last_progress_ + limits_.stuck_write, stop_deadline_));
    if (!report_armed_) armReport(nextReport());
    ok = payload_file >= 0 && non_blocking_ ? co_await sendFromFile(header, payload_file, payload.size())
                                            : co_await sendGathered(header, payload);
    message_writing_ = false;
  }
  // A message that failed may have gone out in part, and a new frame after it would be read as its
  // continuation.
  if (!ok) broken_ = true;
  reportDelivered();
  releaseWrite();
  co_return ok;
}

asio::awaitable<bool> StreamConnection::sendGathered(std::span<const std::uint8_t> header,
                                                     std::span<const std::uint8_t> payload) {
  const std::size_t total = header.size() + payload.size();
  std::size_t sent = 0;
  while (sent < total) {
    // Splits the progress over the two buffers: with a header of 10 bytes and 14 sent, the header
    // is done and the payload goes on at 4.
    std::size_t in_header = std::min(sent, header.size());
    std::size_t in_payload = sent - in_header;
    // Beside a reader, one turn's bytes per write; each write's completion
    // is a turn of its own.
    const std::size_t left = payload.size() - in_payload;
    std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(header.data() + in_header, header.size() - in_header),
        asio::buffer(payload.data() + in_payload, reader_turns_ ? std::min(left, writeTurn()) : left)};
    auto [ec, n] = co_await socket_.async_write_some(bufs, kTuple);
    // The header goes out first, so its unsent rest is the control share: with 6 header bytes
    // left, a write of 50 counts 6 as control and 44 as payload.
    wrote(n, std::min(n, header.size() - in_header));
    sent += n;
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> StreamConnection::sendFromFile(std::span<const std::uint8_t> header, int file,
                                                     std::size_t size) {
  const int fd = socket_.native_handle();
  std::size_t header_sent = 0;
  off_t offset = 0;
  std::size_t turn = 0;  // bytes written since the strand was last given up
  std::size_t turn_size = writeTurn();
  while (header_sent < header.size() || static_cast<std::size_t>(offset) < size) {
    if (turn >= turn_size) {
      turn = 0;
      // Only a reader on the strand makes the round trip worth it; a
      // download alone writes on.
      if (reader_turns_) {
        co_await yieldTurn();
        // Nothing of ours was on the socket to be cancelled meanwhile.
        if (broken_ || !socket_.is_open()) co_return false;
      }
      turn_size = writeTurn();
    }
    const bool in_header = header_sent < header.size();
    // MSG_MORE lets the kernel join the header with the file bytes that follow, and MSG_NOSIGNAL
    // turns a broken pipe into an error instead of SIGPIPE. sendfile moves offset on by itself.
    // Beside a reader, a call is held to what is left of the turn.
    ssize_t n = in_header ? ::send(fd, header.data() + header_sent, header.size() - header_sent,
                                   MSG_MORE | MSG_NOSIGNAL)
                          : sendfileNoSignal(fd, file, &offset,
                                             reader_turns_ ? std::min(size - static_cast<std::size_t>(offset),
                                                                      turn_size - turn)
                                                           : size - static_cast<std::size_t>(offset));
    if (n > 0) {
      const auto written = static_cast<std::size_t>(n);
      if (in_header) header_sent += written;
      wrote(written, in_header ? written : 0);
      turn += written;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // Waiting for room in the socket buffer gives up the strand as well, so a new turn starts.
      turn = 0;
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
    } else {
      // Also reached when sendfile returns 0 because the file ends before size; going on would
      // loop without progress.
      co_return false;
    }
  }
  co_return true;
}

// The time limit runs from read_at, when the request was read, and covers both the wait for the
// turn and the write. A result of dropped means that time ran out, failed that the connection
// cannot be used.
asio::awaitable<StreamConnection::AnswerResult> StreamConnection::writeAnswer(
    std::string_view frame, TimerClock::time_point read_at, bool is_close) {
  if (close_sent_ || broken_) co_return AnswerResult::failed;
  const TimerClock::time_point deadline = read_at + limits_.answer;
  if (!co_await acquireWrite(deadline)) {
    co_return socket_.is_open() ? AnswerResult::dropped : AnswerResult::failed;
  }
  if (close_sent_ || broken_ || !socket_.is_open()) {
    releaseWrite();
    co_return AnswerResult::failed;
  }

  // The answer's own write has what is left of its time; the timer cancels
  // it (nothing else is on the socket: the reader is this task, and the
  // turn keeps message writes away).
  const std::uint64_t generation = ++answer_generation_;
  answer_timed_out_ = false;
  answer_timer_.expires_at(deadline);
  answer_timer_.async_wait([weak = weak_from_this(), generation](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->answer_generation_ != generation) return;
    self->answer_timed_out_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });

  std::size_t sent = 0;
  error_code ec;
  while (sent < frame.size() && !ec) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket_.async_write_some(
        asio::buffer(frame.data() + sent, frame.size() - sent), kTuple);
    wrote(n, n);
    sent += n;
  }
  ++answer_generation_;
  answer_timer_.cancel();

  AnswerResult result = AnswerResult::sent;
  if (ec) {
    // Cut off mid-frame, the connection can carry no further frame.
    if (sent > 0 || !answer_timed_out_) broken_ = true;
    // A timeout before the first byte leaves the stream intact, so later frames may still go out.
    // After a partial write the result is also dropped, but broken_ is set.
    result = answer_timed_out_ ? AnswerResult::dropped : AnswerResult::failed;
  } else if (is_close) {
    close_sent_ = true;
  }
  releaseWrite();
  co_return result;
}

asio::awaitable<bool> StreamConnection::writeFrame(std::function<std::string()> make,
                                                   TimerClock::time_point deadline) {
  if (close_sent_ || broken_) co_return false;
  if (!co_await acquireWrite(deadline)) co_return false;
  // make runs only once the turn is held, so the frame reflects the moment of writing and not of
  // queueing. An empty string from it means there is nothing to send.
  const std::string frame = close_sent_ || broken_ || !socket_.is_open() ? std::string() : make();
  if (frame.empty()) {
    releaseWrite();
    co_return false;
  }
  // Watched as a message is: a frame that the peer's closed window holds
  // would otherwise keep the turn from every other writer.
  message_writing_ = true;
  last_progress_ = TimerClock::now();
  if (!watchdog_armed_) armWatchdog(std::min(last_progress_ + limits_.stuck_write, stop_deadline_));
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame.data(), frame.size()), kTuple);
  message_writing_ = false;
  wrote(n, n);
  if (ec) broken_ = true;
  releaseWrite();
  co_return !ec;
}

int StreamConnection::unackedBytes() {
  int n = -1;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// Setting a new expiry cancels a pending wait, whose handler then returns on its error code. The
// weak pointer keeps the timer from prolonging the connection's life, and requires that a
// shared_ptr owns the object.
void StreamConnection::armWatchdog(TimerClock::time_point at) {
  watchdog_armed_ = true;
  watchdog_.expires_at(at);
  watchdog_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // re-armed or closed
    if (auto self = weak.lock()) self->onWatchdog();
  });
}

void StreamConnection::onWatchdog() {
  watchdog_armed_ = false;
  if (!message_writing_) return;
  // Only what the peer acknowledges is progress: a queue that grows while
  // the peer takes nothing is none.
  reportDelivered();
  const TimerClock::time_point now = TimerClock::now();
  // The timer is not moved at each acknowledgement but re-armed here. With a stuck_write of 10 s,
  // armed at 0 and progress seen at 7 s, it fires at 10 s and is set again for 17 s.
  TimerClock::time_point due = std::min(last_progress_ + limits_.stuck_write, stop_deadline_);
  if (now >= due) {
    broken_ = true;
    error_code ignored;
    // Ends the pending write with an error, which makes the writer return false. It cancels a read
    // waiting on this socket too.
    socket_.cancel(ignored);
    return;
  }
  armWatchdog(due);
}

void StreamConnection::armReport(TimerClock::time_point at) {
  report_armed_ = true;
  report_timer_.expires_at(at);
  report_timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // closed
    if (auto self = weak.lock()) self->onReport();
  });
}

void StreamConnection::onReport() {
  report_armed_ = false;
  reportDelivered();
  // Reporting pauses between messages; writeMessage arms the timer again.
  if (!message_writing_) return;
  // A late turn skips the grid points it missed.
  armReport(nextReport());
}

StreamConnection::TimerClock::time_point StreamConnection::nextReport() const {
  return nextGridPoint(TimerClock::now(),
                       deliveryReportPeriod(limits_.delivery_report, MessageUnderWay::count()));
}

// Only the first call sets the deadline, so repeated calls cannot extend it. A message under way
// has its watchdog brought forward if that would fire later; messages started afterwards take the
// deadline into account when they arm it.
void StreamConnection::sessionEnded() {
  if (stop_deadline_ != TimerClock::time_point::max()) return;
  stop_deadline_ = TimerClock::now() + limits_.stop_grace;
  if (message_writing_ && (!watchdog_armed_ || watchdog_.expiry() > stop_deadline_))
    armWatchdog(stop_deadline_);
}

// Returns false when nothing is there to read, and true with either n or ec set. into must not be
// empty, since recv then returns 0 and that is taken as the end of the stream.
bool StreamConnection::readNow(std::span<std::uint8_t> into, std::size_t& n, error_code& ec) {
  const int fd = socket_.native_handle();
  for (;;) {
    const ssize_t got = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      read_ += n;
      return true;
    }
    if (got == 0) {
      ec = asio::error::eof;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ec = error_code(errno, boost::system::system_category());
    return true;
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> StreamConnection::readSome(
    std::span<std::uint8_t> into) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
  read_ += n;
  co_return std::tuple{ec, n};
}

DiscardResult StreamConnection::dropNow(std::span<std::uint8_t> scratch) {
  DiscardResult r = discardFromSocket(socket_.native_handle(), scratch);
  read_ += r.moved;
  return r;
}

// Consumes nothing, and also returns true at the end of the stream, which the next readNow then
// reports.
asio::awaitable<bool> StreamConnection::waitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  co_return !ec;
}

// Closing the socket ends its pending operations with an error. Waiters resume after this loop and
// not within it, so the queue does not change while it is walked; with handed_over unset, their
// acquireWrite returns false.
void StreamConnection::close() {
  error_code ignored;
  socket_.close(ignored);
  watchdog_.cancel();
  report_timer_.cancel();
  report_armed_ = false;
  answer_timer_.cancel();
  ++answer_generation_;
  for (TurnWaiter* w : waiters_) w->timer->cancel();  // each takes itself off the queue
}

}  // namespace zandrel::duplex
