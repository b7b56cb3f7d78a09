// RFC 6455 facts and the server's own frames. All frames built here are
// unmasked and final, as a server sends them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zandrel::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::uint16_t kCloseProtocolError = 1002;

constexpr bool isKnownControl(std::uint8_t op) { return op >= 0x8 && op <= 0xA; }

// Close codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
constexpr bool isValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// A control frame as the server sends it: at most 2 + 125 bytes.
struct ControlFrame {
  std::array<std::uint8_t, 2 + kMaxControlPayload> bytes{};
  std::size_t size = 0;

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), size};
  }
  bool empty() const { return size == 0; }
};

// payload is cut to 125 bytes.
ControlFrame controlFrame(Opcode op, std::string_view payload);
// A close frame with the code and the reason, the reason cut so the payload
// stays within 125 bytes.
ControlFrame closeFrame(std::uint16_t code, std::string_view reason);
// A close frame without payload.
ControlFrame emptyCloseFrame();

// The header of one final unmasked binary frame with a 64-bit length field
// (0x82 0x7F and the length big-endian), whatever the length.
std::array<std::uint8_t, 10> binaryHeader64(std::uint64_t length);

// One final unmasked text frame holding `payload` (a server's frame), with
// the shortest length field that fits.
std::string textFrame(std::string_view payload);

// Ways in which a peer's frames break the protocol; messages are the texts
// that a close 1002 carries (bad_opcode without its number).
enum class ProtocolError {
  rsv1_set = 1,
  rsv2_set,
  rsv3_set,
  continuation_after_fin,
  data_before_fin,
  bad_opcode,
  control_too_long,
  control_not_final,
  bad_mask,
  length_top_bit,  // ends the reading without a close frame
  bad_close_code,
  invalid_close_utf8,
};

const std::error_category& protocolCategory();
std::error_code make_error_code(ProtocolError e);

}  // namespace zandrel::ws

template <>
struct std::is_error_code_enum<zandrel::ws::ProtocolError> : std::true_type {};
