// Whole small data messages from a peer's frames, without I/O: bytes in,
// one step out at a time. Fragments are joined and unmasked; control
// frames are answered as FrameParser answers them; a message longer than
// the limit ends the reading with close 1009, a text message that is not
// UTF-8 with close 1007. Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ws/frame_parser.h"
#include "ws/protocol.h"

namespace zandrel::ws {

inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

class MessageReader {
 public:
  enum class Kind {
    need_more,  // every byte given was taken in; nothing to report yet
    message,    // a whole data message: opcode and payload
    answer,     // a control answer to send (the pong); the reading goes on
    close,      // send `answer` if not empty, then end the reading
  };

  struct Step {
    Kind kind = Kind::need_more;
    std::size_t used = 0;    // bytes of the input taken by this step
    Opcode opcode = Opcode::binary;  // message: text or binary
    std::string_view payload;        // message: valid until the next consume()
    ControlFrame answer;             // answer, close
  };

  // limit: the most payload bytes a message may have.
  explicit MessageReader(std::size_t limit) : limit_(limit) {}

  // Takes bytes from the front of `in` until one thing happens. After a
  // close step the reader must not be fed again.
  Step consume(std::span<const std::uint8_t> in);

 private:
  FrameParser parser_;
  const std::size_t limit_;
  std::string message_;        // the message being joined, unmasked
  Opcode opcode_ = Opcode::binary;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t offset_ = 0;   // payload bytes of the current frame so far
  bool fin_ = false;           // the current frame ends its message
  bool complete_ = false;      // message_ was handed out; clear it first
};

// One final unmasked data frame, as a server sends it.
std::string dataFrame(Opcode op, std::string_view payload);

}  // namespace zandrel::ws
