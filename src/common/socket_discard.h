// Drops bytes from a socket without copying them into user space: recv()
// with MSG_TRUNC, which on a Linux TCP socket takes the bytes off the receive
// queue and copies none, in one call and without a pipe. Upload payload is
// never looked at, so this is all the reading it needs. The bytes are still
// given a buffer to land in, so that a kernel or an emulator that copies
// anyway counts them just the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zandrel {

struct DiscardResult {
  std::size_t moved = 0;  // bytes taken from the socket and dropped
  int error = 0;          // 0, or errno (EAGAIN: nothing to take now)
  bool eof = false;       // the peer ended its side
};

// Takes at most scratch.size() bytes from the socket fd, never waiting.
DiscardResult discardFromSocket(int fd, std::span<std::uint8_t> scratch);

}  // namespace zandrel
