// Log lines for a descriptor (standard output or error) that a stalled reader
// never turns into a stalled server: callers queue, one thread of the log's
// own writes, each line with one write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/mutex.h"

namespace zandrel::server {

class LineLog {
 public:
  // fd is written, never closed. queue_bytes bounds the lines waiting.
  LineLog(int fd, std::size_t queue_bytes);
  // Writes what is queued, then ends the thread: the descriptor must still
  // take writes, or this waits until it does.
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Queues one line (its own line feed included; empty: nothing). Never waits
  // for the descriptor: a line that does not fit is dropped and counted, and
  // the count goes out as "[zandrel] N log lines dropped" ahead of the next
  // line that fits, or as soon as the queue has emptied. Safe from any thread.
  void write(std::string line);

  // The process's standard output and standard error; made on first use and
  // never destroyed, so lines still queued at exit may be lost.
  static LineLog& standardOutput();
  static LineLog& standardError();

 private:
  void run();
  static std::string droppedLine(std::uint64_t n);

  const int fd_;
  const std::size_t queue_bytes_;

  Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;  // lines dropped, not yet reported
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // started last, joined by the destructor
};

// Lets one line through per interval and counts the ones held back; the next
// line let through carries that count. Safe from any thread; the clock must
// outlive it.
class LineRateLimit {
 public:
  LineRateLimit(Clock& clock, Duration interval) : clock_(clock), interval_(interval) {}

  // The line to write now, or empty when it is held back. A line let through
  // after held-back ones ends in " (N similar lines suppressed)" before its
  // line feed.
  std::string admit(std::string line);

 private:
  Clock& clock_;
  const Duration interval_;
  Mutex mu_;
  Instant last_ GUARDED_BY(mu_);            // when the last line went through
  std::uint64_t held_ GUARDED_BY(mu_) = 0;  // held back since then
};

// Text from a peer made safe for one log line: valid UTF-8 stays, except the
// C1 controls; control bytes, DEL, the backslash and bytes that are not UTF-8
// become "\xHH" (lower-case hex), so a line can neither be split nor forged
// nor send a terminal escape sequence.
std::string escapeForLog(std::string_view text);

}  // namespace zandrel::server
