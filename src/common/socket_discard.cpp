/*
 * Discards pending socket bytes without waiting, reporting a count, end of stream or errno.
 */
#include "common/socket_discard.h"

#include <sys/socket.h>

#include <cerrno>

namespace zandrel {

DiscardResult discardFromSocket(int fd, std::span<std::uint8_t> scratch) {
  DiscardResult r;
  ssize_t n;
  do {
    n = ::recv(fd, scratch.data(), scratch.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.error = errno;
  } else if (n == 0) {
    // A zero-length read can also return 0, which proves no end.
    r.eof = !scratch.empty();
  } else {
    r.moved = static_cast<std::size_t>(n);
  }
  return r;
}

}  // namespace zandrel
