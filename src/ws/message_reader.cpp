/*
 * Joins the frames reported by FrameParser into whole messages and builds outgoing data frames. A
 * data_frame step sets up mask, offset and final flag, the payload steps after it append unmasked
 * bytes to message_, and the last one hands the message out or closes.
 */
#include "ws/message_reader.h"

#include "common/utf8.h"

namespace zandrel::ws {

MessageReader::Step MessageReader::consume(std::span<const std::uint8_t> in) {
  // Clearing waits until this call because the previous step's payload is a view into message_.
  if (complete_) {
    message_.clear();
    complete_ = false;
  }
  FrameParser::Step s = parser_.consume(in);
  Step out;
  out.used = s.used;
  auto finish = [&] {
    complete_ = true;
    if (opcode_ == Opcode::text && !validUtf8(message_)) {
      out.kind = Kind::close;
      out.answer = closeFrame(kCloseInvalidPayload, "invalid utf8 payload");
      return;
    }
    out.kind = Kind::message;
    out.opcode = opcode_;
    out.payload = message_;
  };
  using PK = FrameParser::Kind;
  switch (s.kind) {
    case PK::need_more:
    case PK::pong:
      break;
    case PK::data_frame:
      // A continuation keeps the opcode of the message's first frame.
      if (s.opcode != Opcode::continuation) opcode_ = s.opcode;
      // Subtracting avoids overflow from a huge length; message_ never exceeds limit_, so the
      // difference can't wrap.
      if (s.length > limit_ - message_.size()) {
        out.kind = Kind::close;
        out.answer = closeFrame(kCloseMessageTooBig, "message too big");
        break;
      }
      message_.reserve(message_.size() + static_cast<std::size_t>(s.length));
      mask_ = s.mask;
      offset_ = 0;
      fin_ = s.fin;
      if (s.length == 0 && fin_) finish();
      break;
    case PK::payload: {
      const std::uint8_t* p = in.data();
      // offset_ carries on across calls: if one call took 5 bytes, the next byte uses mask_[5 &
      // 3], which is mask_[1].
      for (std::size_t i = 0; i < s.used; ++i, ++offset_)
        message_ += static_cast<char>(p[i] ^ mask_[offset_ & 3]);
      if (fin_ && parser_.payloadLeft() == 0) finish();
      break;
    }
    case PK::ping:
      out.kind = Kind::answer;
      out.answer = s.answer;
      break;
    case PK::close:
    case PK::violation:
      out.kind = Kind::close;
      out.answer = s.answer;
      break;
    case PK::too_long:  // no length this large fits any limit
      out.kind = Kind::close;
      out.answer = closeFrame(kCloseMessageTooBig, "message too big");
      break;
  }
  return out;
}

std::string dataFrame(Opcode op, std::string_view payload) {
  std::string f;
  // The largest header is 2 + 8 bytes.
  f.reserve(payload.size() + 10);
  f += static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    // A length of 300 is written as 126, 0x01, 0x2C.
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  f += payload;
  return f;
}

}  // namespace zandrel::ws
