/*
 * Builds and checks what a WebSocket client needs to open a stream and send on it. The key from
 * newSocketKey goes into upgradeRequest and must be kept, since checkUpgradeReply derives the
 * expected accept value from the same key. Once the upgrade is accepted, maskedBinaryHeader gives
 * the header to send ahead of a message's payload.
 */
#include "load/client_frames.h"

#include <cctype>
#include <random>

#include "ws/base64.h"
#include "ws/handshake.h"

namespace zandrel::load {

std::string newSocketKey() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  return ws::base64Encode(bytes);
}

std::string upgradeRequest(std::string_view host_port, std::string_view target, std::string_view key) {
  std::string r;
  r.reserve(256);
  r.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host_port);
  r.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
  r.append("\r\nSec-WebSocket-Version: 13\r\nUser-Agent: zandrel-load\r\n\r\n");
  return r;
}

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string checkUpgradeReply(const ReplyHead& head, std::string_view body, std::string_view key) {
  if (head.status == 0) return "upgrade failed: the answer is not HTTP";
  if (head.status != 101) {
    std::string text = refusalText(body);
    return "refused with status " + std::to_string(head.status) + (text.empty() ? "" : ": " + text);
  }
  if (!equalsNoCase(head.header("upgrade"), "websocket"))
    return "upgrade failed: the 101 answer lacks \"Upgrade: websocket\"";
  // Compared with letter case, which carries meaning in Base64.
  if (head.header("sec-websocket-accept") != ws::acceptKey(key))
    return "upgrade failed: wrong Sec-WebSocket-Accept";
  return {};
}

std::array<std::uint8_t, 14> maskedBinaryHeader(std::uint64_t length) {
  std::array<std::uint8_t, 14> h{};
  h[0] = 0x82;
  // The mask bit plus 127, the mark of a 64-bit length. RFC 6455 asks for the shortest length
  // form, so this one suits messages of 65536 bytes or more.
  h[1] = 0x80 | 127;
  // Most significant byte first: for 65536, which is 0x10000, h[7] becomes 1 and the other seven
  // stay 0.
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(length >> (8 * (7 - i)));
  return h;  // bytes 10..13: the masking key, 0
}

}  // namespace zandrel::load
