#include "ws/protocol.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zandrel::ws {

ControlFrame controlFrame(Opcode op, std::string_view payload) {
  ControlFrame f;
  std::size_t n = std::min(payload.size(), kMaxControlPayload);
  f.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  // At most 125, so the length fits the 7-bit field and the mask bit stays clear.
  f.bytes[1] = static_cast<std::uint8_t>(n);
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (n > 0) std::memcpy(f.bytes.data() + 2, payload.data(), n);
  f.size = 2 + n;
  return f;
}

ControlFrame closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(kMaxControlPayload);
  // The code goes first in big-endian order: 1002 is 0x03EA, sent as 0x03 0xEA.
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, kMaxControlPayload - 2);
  return controlFrame(Opcode::close, payload);
}

ControlFrame emptyCloseFrame() { return controlFrame(Opcode::close, {}); }

std::array<std::uint8_t, 10> binaryHeader64(std::uint64_t length) {
  std::array<std::uint8_t, 10> h{};
  h[0] = 0x82;
  h[1] = 0x7F;
  // The first shift is 56, the last 0; for 4194304 (0x400000) only h[7] is nonzero, with 0x40.
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return h;
}

std::string textFrame(std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 10);
  f.push_back(static_cast<char>(0x81));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((n >> (56 - 8 * i)) & 0xFF));
  }
  f.append(payload);
  return f;
}

namespace {

class ProtocolCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<ProtocolError>(ev)) {
      case ProtocolError::rsv1_set: return "RSV1 set";
      case ProtocolError::rsv2_set: return "RSV2 set";
      case ProtocolError::rsv3_set: return "RSV3 set";
      case ProtocolError::continuation_after_fin: return "continuation after FIN";
      case ProtocolError::data_before_fin: return "data before FIN";
      case ProtocolError::bad_opcode: return "bad opcode";
      case ProtocolError::control_too_long: return "len > 125 for control";
      case ProtocolError::control_not_final: return "FIN not set on control";
      case ProtocolError::bad_mask: return "bad MASK";
      case ProtocolError::length_top_bit: return "frame length too large";
      case ProtocolError::bad_close_code: return "bad close code";
      case ProtocolError::invalid_close_utf8: return "invalid utf8 payload in close frame";
    }
    // Reached for integers that match no enumerator, since an error_code can carry any int.
    return "unknown websocket error";
  }
};

}  // namespace

const std::error_category& protocolCategory() {
  // Error categories compare by address, so every code must refer to this one object.
  static const ProtocolCategory kCategory;
  return kCategory;
}

std::error_code make_error_code(ProtocolError e) {
  return {static_cast<int>(e), protocolCategory()};
}

}  // namespace zandrel::ws
