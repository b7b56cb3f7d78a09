// The download message's payload: one block of zero bytes made once for
// the whole process, in memory and as a memory file.
#pragma once

#include <cstdint>
#include <span>

#include "ws/stream_sizes.h"

namespace zandrel::duplex {

// Bytes of every download message.
inline constexpr std::int64_t kDownloadMessageSize = ws::kStreamDownloadMessage;

// The one all-zero block that every download message carries. Made on the
// first call, which must come before serving starts. It is a read-only
// mapping: nothing can write to it, any thread may read it without a lock,
// and its pages are the kernel's shared zero page, so it costs no memory.
std::span<const std::uint8_t> downloadPayload();

// A memory file that holds the same zero block, made with it, so that
// streams can send it without copying it (sendfile); -1 when the host
// gives none. Never written after it is made.
int downloadPayloadFile();

}  // namespace zandrel::duplex
