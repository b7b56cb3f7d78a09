/*
 * Builds the zero payload once, on first use, in two forms: a block in memory and a memory file
 * filled by writing zeros. Both accessors go through the same static, so whichever is called first
 * makes both.
 */
#include "duplex/download_payload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace zandrel::duplex {

namespace {

struct PayloadBlock {
  std::span<const std::uint8_t> bytes;
  int file = -1;
};

// A file of kDownloadMessageSize zero bytes in memory, or -1.
int makePayloadFile() {
  int fd = ::memfd_create("download-payload", MFD_CLOEXEC);
  if (fd < 0) return -1;
  static const std::uint8_t kZeros[65536] = {};
  std::int64_t written = 0;
  while (written < kDownloadMessageSize) {
    // A short write is continued from where it stopped; a failure closes the descriptor and gives
    // -1.
    ssize_t n = ::pwrite(fd, kZeros, sizeof kZeros, written);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    written += n;
  }
  return fd;
}

const PayloadBlock& payloadBlock() {
  static const PayloadBlock kBlock = [] {
    PayloadBlock b;
    void* p = ::mmap(nullptr, kDownloadMessageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {  // no mapping to be had: an ordinary zeroed block
      // Static, because the span kept in the block points into this vector's storage for the rest
      // of the process.
      static const std::vector<std::uint8_t> kFallback(kDownloadMessageSize, 0);
      b.bytes = std::span<const std::uint8_t>(kFallback);
    } else {
      b.bytes =
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), kDownloadMessageSize);
    }
    b.file = makePayloadFile();
    return b;
  }();
  return kBlock;
}

}  // namespace

std::span<const std::uint8_t> downloadPayload() { return payloadBlock().bytes; }

int downloadPayloadFile() { return payloadBlock().file; }

}  // namespace zandrel::duplex
