/*
 * Moves log lines from callers to a descriptor through a queue bounded in bytes, which one
 * background thread empties. The mutex is held only while strings enter or leave the queue, not
 * during a system call on the descriptor. Lines that do not fit become a count that either write()
 * or run() reports, whichever gets to it first. LineRateLimit and escapeForLog work apart from the
 * queue, on the text of a line.
 */
#include "server/line_log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "cfg/limits.h"
#include "common/utf8.h"

namespace zandrel::server {

LineLog::LineLog(int fd, std::size_t queue_bytes)
    : fd_(fd), queue_bytes_(queue_bytes), thread_([this] { run(); }) {}

LineLog::~LineLog() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::string LineLog::droppedLine(std::uint64_t n) {
  return "[zandrel] " + std::to_string(n) + " log lines dropped\n";
}

void LineLog::write(std::string line) {
  if (line.empty()) return;
  {
    MutexLock lock(mu_);
    std::string note = dropped_ > 0 ? droppedLine(dropped_) : std::string();
    // The note needs room as well: with a limit of 100, 60 bytes waiting and 3 lines dropped, the
    // note takes 30, so a line of 10 bytes fits and one of 11 is dropped.
    if (queued_bytes_ + note.size() + line.size() > queue_bytes_) {
      ++dropped_;
      return;
    }
    if (!note.empty()) {
      queued_bytes_ += note.size();
      queue_.push_back(std::move(note));
      dropped_ = 0;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LineLog::run() {
  for (;;) {
    std::string line;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && dropped_ == 0 && !stopping_) wake_.wait(mu_);
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
        // The line being written no longer counts towards the limit.
        queued_bytes_ -= line.size();
      } else if (dropped_ > 0) {
        // Reports drops that no later line has carried, also when stopping, before the thread
        // ends.
        line = droppedLine(dropped_);
        dropped_ = 0;
      } else {
        return;  // stopping, nothing left
      }
    }
    // One write per line; a short write (a signal) goes on with the rest.
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A non-blocking descriptor is full: wait until it takes bytes again, then go on from off.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n <= 0) break;  // closed or failing: the line is lost
      off += static_cast<std::size_t>(n);
    }
  }
}

std::string LineRateLimit::admit(std::string line) {
  Instant now = clock_.now();
  std::uint64_t held = 0;
  {
    MutexLock lock(mu_);
    // Held-back lines leave last_ alone, so a steady stream still gets through: with an interval
    // of 1 s, lines at 0, 0.4, 0.8 and 1.1 s pass at 0 and 1.1, the latter reporting 2.
    if (last_.isSet() && now - last_ < interval_) {
      ++held_;
      return {};
    }
    last_ = now;
    held = held_;
    held_ = 0;
  }
  if (held > 0) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += " (" + std::to_string(held) + " similar lines suppressed)\n";
  }
  return line;
}

std::string escapeForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = b >= 0x80 ? decodeUtf8(text, i, cp) : 0;
    // C1 controls are valid UTF-8 but lie below 0xa0, so their bytes are escaped: U+0085 becomes
    // \xc2\x85.
    if (n > 1 && cp >= 0xa0) {
      out.append(text.substr(i, n));
    } else {
      // Takes at least one byte, or the loop would not advance.
      if (n == 0) n = 1;
      for (std::size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
    }
    i += n;
  }
  return out;
}

LineLog& LineLog::standardOutput() {
  static LineLog* log = new LineLog(STDOUT_FILENO, limits::kLogQueueBytes);
  return *log;
}

LineLog& LineLog::standardError() {
  static LineLog* log = new LineLog(STDERR_FILENO, limits::kLogQueueBytes);
  return *log;
}

}  // namespace zandrel::server
