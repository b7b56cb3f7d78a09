// The sizes of a test stream's traffic that the host (duplex) and the
// headless client (load) both rely on; each side names them in its own
// terms, from these.
#pragma once

#include <cstdint>

namespace zandrel::ws {

// Every download message: one final binary frame of 4 MiB.
inline constexpr std::uint64_t kStreamDownloadMessage = 4194304;
// The host reads upload in chunks of this size, and the client sends upload
// messages of it, so that each message fills one read.
inline constexpr std::uint64_t kStreamUploadChunk = 262144;

}  // namespace zandrel::ws
