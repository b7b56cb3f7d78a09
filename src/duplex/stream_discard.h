// Drops bytes from a socket without copying them into user space: splice
// into a pipe, then from the pipe into /dev/null. Upload payload is never
// looked at, so this is all the reading it needs. Linux only.
#pragma once

#include <cstddef>
#include <memory>

namespace zandrel::duplex {

class DiscardPipe {
 public:
  // Null when the host gives no pipe or no /dev/null; callers then read.
  static std::unique_ptr<DiscardPipe> open();
  ~DiscardPipe();
  DiscardPipe(const DiscardPipe&) = delete;
  DiscardPipe& operator=(const DiscardPipe&) = delete;

  struct Result {
    std::size_t moved = 0;  // bytes taken from the socket and dropped
    int error = 0;          // 0, or errno (EAGAIN: nothing to take now)
    bool eof = false;       // the peer ended its side
  };

  // Takes at most max bytes from the non-blocking socket fd, never waiting.
  Result discard(int fd, std::size_t max);

 private:
  DiscardPipe(int read_end, int write_end, int null_fd)
      : read_end_(read_end), write_end_(write_end), null_fd_(null_fd) {}

  int read_end_;
  int write_end_;
  int null_fd_;
};

}  // namespace zandrel::duplex
