// The client's side of RFC 6455 that the server does not have: the upgrade
// request and the check of its answer, and the header of a masked upload
// frame.
//
// Masking uses the key 0. The mask exists so that a script in a browser
// cannot choose the bytes that an intermediary sees; this client runs no
// foreign code and its upload payload is a fixed block of zero bytes, so a
// secret key would protect nothing. With key 0 the masked payload is the
// payload itself: one shared zero block serves every message of every
// stream and masking costs nothing per byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "load/http_reply.h"
#include "ws/stream_sizes.h"

namespace zandrel::load {

inline constexpr std::uint64_t kUploadMessage = ws::kStreamUploadChunk;

// 16 random bytes in padded Base64, a fresh Sec-WebSocket-Key.
std::string newSocketKey();

// The GET request that opens a stream.
std::string upgradeRequest(std::string_view host_port, std::string_view target, std::string_view key);

// Empty when `head` accepts the upgrade for `key`; otherwise why not, as one
// line (the status and the server's text when it refused).
std::string checkUpgradeReply(const ReplyHead& head, std::string_view body, std::string_view key);

// The 14-byte header of one final binary frame of `length` bytes, masked
// with key 0: 0x82, 0xFF, the length as 64 bits big-endian, four zero bytes.
std::array<std::uint8_t, 14> maskedBinaryHeader(std::uint64_t length);

}  // namespace zandrel::load
