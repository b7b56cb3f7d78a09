#include "duplex/stream_discard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "duplex/stream_upgrade.h"

namespace zandrel::duplex {

std::unique_ptr<DiscardPipe> DiscardPipe::open() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return nullptr;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(null_fd);
    return nullptr;
  }
  // Room for one whole upload chunk; the default (usually 64 KiB) also works.
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kUploadChunk));
  return std::unique_ptr<DiscardPipe>(new DiscardPipe(ends[0], ends[1], null_fd));
}

DiscardPipe::~DiscardPipe() {
  ::close(read_end_);
  ::close(write_end_);
  ::close(null_fd_);
}

DiscardPipe::Result DiscardPipe::discard(int fd, std::size_t max) {
  Result r;
  ssize_t in = ::splice(fd, nullptr, write_end_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (in < 0) {
    r.error = errno;
    return r;
  }
  if (in == 0) {
    r.eof = true;
    return r;
  }
  r.moved = static_cast<std::size_t>(in);
  // The pipe must be empty again before the next call.
  std::size_t left = r.moved;
  while (left > 0) {
    ssize_t out = ::splice(read_end_, nullptr, null_fd_, nullptr, left, SPLICE_F_MOVE);
    if (out <= 0) {
      if (out < 0 && errno == EINTR) continue;
      r.error = out < 0 ? errno : EIO;
      if (r.error == EAGAIN) r.error = EIO;  // never a reason to wait: the pipe is ours
      break;
    }
    left -= static_cast<std::size_t>(out);
  }
  return r;
}

}  // namespace zandrel::duplex
