// The reading side of a server's WebSocket connection, without I/O: bytes
// in, one step out at a time. Data payload is passed over as counts, never
// unmasked or copied; control frames are gathered, unmasked and answered
// (the answer frame is part of the step). Not thread-safe; one per
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "ws/protocol.h"

namespace zandrel::ws {

class FrameParser {
 public:
  enum class Kind {
    need_more,   // every byte given was taken in; nothing to report yet
    data_frame,  // a data frame's header is complete: opcode, fin, length
    payload,     // `used` bytes of a data frame's payload were passed over
    ping,        // answer: the pong
    pong,        // no answer
    close,       // answer: the close frame; the reading ends
    violation,   // answer: close 1002 with the reasons; the reading ends
    too_long,    // a 64-bit length with its top bit set; the reading ends, no answer
  };

  struct Step {
    Kind kind = Kind::need_more;
    std::size_t used = 0;  // bytes of the input taken by this step
    // data_frame:
    Opcode opcode = Opcode::continuation;
    bool fin = false;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 4> mask{};  // payload byte k is masked with mask[k % 4]
    // payload: whether the bytes belong to a binary message
    bool binary = false;
    // ping, close, violation: the frame to send back
    ControlFrame answer;
    // violation, too_long, and a close answered with 1002: the first reason
    std::error_code error;
  };

  // Takes bytes from the front of `in` until one thing happens. After a
  // close, violation or too_long step the parser must not be fed again.
  Step consume(std::span<const std::uint8_t> in);

  // Payload bytes left in the current data frame (0 between frames).
  std::uint64_t payloadLeft() const { return state_ == State::payload ? left_ : 0; }
  // Whether the current data frame belongs to a binary message.
  bool payloadIsBinary() const { return binary_; }
  // The caller passed over n <= payloadLeft() payload bytes without handing
  // them to consume().
  void skipPayload(std::uint64_t n);

  // The reason text of a violation: the matching texts joined by ", ".
  static std::string violationReason(unsigned reasons, std::uint8_t opcode);

 private:
  enum class State { header, payload, control };

  Step headerComplete();
  Step controlComplete();

  State state_ = State::header;
  // The header being gathered (at most 2 + 8 + 4 bytes).
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  // The frame under way.
  std::uint8_t opcode_ = 0;
  std::uint8_t mask_[4] = {};
  std::uint64_t left_ = 0;
  bool binary_ = false;
  // A data message is under way (its last frame had no FIN).
  bool in_message_ = false;
  bool message_binary_ = false;
  // The control payload being gathered, unmasked.
  std::uint8_t control_[kMaxControlPayload] = {};
  std::size_t control_have_ = 0;
  std::size_t control_len_ = 0;
};

}  // namespace zandrel::ws
