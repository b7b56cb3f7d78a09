/*
 * Decodes incoming WebSocket frames incrementally from input split at any point. consume gathers a
 * header, then headerComplete either reports a violation, announces a data frame or starts a
 * control frame. Data payload is passed through by count without being buffered or unmasked, while
 * a control payload is collected and unmasked until controlComplete builds the reply. state_
 * selects the phase between calls, and in_message_ with message_binary_ carries a fragmented
 * message across frames.
 */
#include "ws/frame_parser.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

namespace zandrel::ws {

namespace {

// Bits of a violation's reason set, in the order their texts are joined.
enum Reason : unsigned {
  rsv1 = 1u << 0,
  rsv2 = 1u << 1,
  rsv3 = 1u << 2,
  continuation_after_fin = 1u << 3,
  data_before_fin = 1u << 4,
  bad_opcode = 1u << 5,
  control_too_long = 1u << 6,
  control_not_final = 1u << 7,
  bad_mask = 1u << 8,
};

// Entry i belongs to bit i of Reason; violationReason and headerComplete both index by bit, so the
// two lists must keep the same order.
constexpr ProtocolError kReasonErrors[] = {
    ProtocolError::rsv1_set,         ProtocolError::rsv2_set,
    ProtocolError::rsv3_set,         ProtocolError::continuation_after_fin,
    ProtocolError::data_before_fin,  ProtocolError::bad_opcode,
    ProtocolError::control_too_long, ProtocolError::control_not_final,
    ProtocolError::bad_mask,
};

}  // namespace

// Joins the texts of all set bits with ", ". The opcode number follows the bad_opcode text, since
// that text alone would not tell which one arrived.
std::string FrameParser::violationReason(unsigned reasons, std::uint8_t opcode) {
  std::string out;
  for (unsigned i = 0; i < std::size(kReasonErrors); ++i) {
    if (!(reasons & (1u << i))) continue;
    if (!out.empty()) out += ", ";
    out += make_error_code(kReasonErrors[i]).message();
    if (kReasonErrors[i] == ProtocolError::bad_opcode) {
      out += ' ';
      out += std::to_string(opcode);
    }
  }
  return out;
}

// Returns at most one event per call. step.used says how much input was taken, so the caller must
// pass the remainder again; a default step means more input is needed.
FrameParser::Step FrameParser::consume(std::span<const std::uint8_t> in) {
  Step step;
  switch (state_) {
    case State::header: {
      while (step.used < in.size()) {
        std::size_t take = std::min(need_ - have_, in.size() - step.used);
        std::memcpy(header_ + have_, in.data() + step.used, take);
        have_ += take;
        step.used += take;
        if (have_ < need_) break;
        // The first two bytes reveal the full header size, so need_ grows once they are in. A
        // masked frame with the 126 marker needs 2 + 2 + 4 = 8 bytes; the largest header has 2 + 8
        // + 4 = 14.
        if (need_ == 2) {
          std::uint8_t len7 = header_[1] & 0x7F;
          need_ += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
          if (header_[1] & 0x80) need_ += 4;
          if (have_ < need_) continue;
        }
        Step done = headerComplete();
        done.used = step.used;
        if (done.kind == Kind::need_more && done.used < in.size()) {
          // A control frame's payload follows its header in the same input.
          Step more = consume(in.subspan(done.used));
          more.used += done.used;
          return more;
        }
        return done;
      }
      return step;
    }
    // The bytes are counted here but stay masked; the key was given in the data_frame step. take
    // never exceeds left_, so bytes of the next frame remain unconsumed.
    case State::payload: {
      std::uint64_t take = std::min<std::uint64_t>(left_, in.size());
      step.kind = Kind::payload;
      step.used = static_cast<std::size_t>(take);
      step.binary = binary_;
      left_ -= take;
      if (left_ == 0) state_ = State::header;
      return step;
    }
    case State::control: {
      std::size_t take = std::min(control_len_ - control_have_, in.size());
      // The key position follows control_have_, not i, so unmasking continues correctly when the
      // payload arrives in pieces: after 5 bytes, the next one uses mask_[1].
      for (std::size_t i = 0; i < take; ++i, ++control_have_)
        control_[control_have_] = in[i] ^ mask_[control_have_ & 3];
      if (control_have_ < control_len_) {
        step.used = take;
        return step;
      }
      Step done = controlComplete();
      done.used = take;
      return done;
    }
  }
  return step;
}

// Accounts for payload bytes that did not pass through consume. The count is clamped to left_ so
// it cannot wrap, and reaching 0 makes the parser expect a header again.
void FrameParser::skipPayload(std::uint64_t n) {
  left_ -= std::min(n, left_);
  if (left_ == 0 && state_ == State::payload) state_ = State::header;
}

// Interprets the buffered header, checks it against the message state and sets up the next phase.
// The fragmentation state is updated after the checks, so a rejected frame leaves it unchanged.
FrameParser::Step FrameParser::headerComplete() {
  Step step;
  const bool fin = header_[0] & 0x80;
  const std::uint8_t op = header_[0] & 0x0F;
  const bool masked = header_[1] & 0x80;
  const std::uint8_t len7 = header_[1] & 0x7F;
  std::size_t pos = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    // Extended lengths are big-endian: bytes 0x01 0x00 mean 256.
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    pos += 2;
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    pos += 8;
    if (length >> 63) {
      step.kind = Kind::too_long;
      step.error = ProtocolError::length_top_bit;
      return step;
    }
  }
  if (masked) std::memcpy(mask_, header_ + pos, 4);
  // Prepares for the next header now, because several paths below return early.
  have_ = 0;
  need_ = 2;

  // Faults are gathered rather than stopping at the first: the close frame's reason names them
  // all, while step.error takes the lowest set bit.
  unsigned reasons = 0;
  if (header_[0] & 0x40) reasons |= Reason::rsv1;
  if (header_[0] & 0x20) reasons |= Reason::rsv2;
  if (header_[0] & 0x10) reasons |= Reason::rsv3;
  if (op == 0x0) {
    if (!in_message_) reasons |= Reason::continuation_after_fin;
  } else if (op == 0x1 || op == 0x2) {
    if (in_message_) reasons |= Reason::data_before_fin;
  } else if (isKnownControl(op)) {
    // An extended length shows here as marker 126 or 127, both above the protocol's 125-byte limit
    // for control payloads, so testing len7 suffices.
    if (len7 > kMaxControlPayload) reasons |= Reason::control_too_long;
    if (!fin) reasons |= Reason::control_not_final;
  } else {
    reasons |= Reason::bad_opcode;
  }
  if (!masked) reasons |= Reason::bad_mask;

  if (reasons) {
    step.kind = Kind::violation;
    step.answer = closeFrame(kCloseProtocolError, violationReason(reasons, op));
    for (unsigned i = 0; i < std::size(kReasonErrors); ++i)
      if (reasons & (1u << i)) {
        step.error = kReasonErrors[i];
        break;
      }
    return step;
  }

  opcode_ = op;
  if (isKnownControl(op)) {
    control_len_ = static_cast<std::size_t>(length);
    control_have_ = 0;
    // With no payload to wait for, the frame is finished at once; otherwise its event would be
    // delayed until more input came.
    if (control_len_ == 0) return controlComplete();
    state_ = State::control;
    return step;  // need_more: the payload follows
  }

  // A continuation frame has opcode 0 and keeps the type of the message's first frame. Control
  // frames have returned above, so a ping between fragments does not disturb this state.
  if (op != 0x0) message_binary_ = op == 0x2;
  in_message_ = !fin;
  binary_ = message_binary_;
  left_ = length;
  // An empty data frame has no payload phase; the next byte already belongs to a header.
  state_ = length > 0 ? State::payload : State::header;
  step.kind = Kind::data_frame;
  step.opcode = static_cast<Opcode>(op);
  step.fin = fin;
  step.length = length;
  step.binary = binary_;
  std::memcpy(step.mask.data(), mask_, 4);
  return step;
}

// Runs once the whole control payload is unmasked in control_. Ping and close get a ready-made
// answer frame in the step; a pong is just reported.
FrameParser::Step FrameParser::controlComplete() {
  Step step;
  state_ = State::header;
  std::string_view payload(reinterpret_cast<const char*>(control_), control_len_);
  switch (static_cast<Opcode>(opcode_)) {
    case Opcode::ping:
      step.kind = Kind::ping;
      step.answer = controlFrame(Opcode::pong, payload);
      break;
    case Opcode::pong:
      step.kind = Kind::pong;
      break;
    default: {  // close
      step.kind = Kind::close;
      if (payload.size() < 2) {
        // A payload too short to hold a code (one stray byte) counts as a
        // close without one: the peer is leaving either way, so it gets the
        // same empty close back rather than a protocol error, as it always has.
        step.answer = emptyCloseFrame();
        break;
      }
      // The code is big-endian: 0x03 0xE8 is 1000.
      auto code = static_cast<std::uint16_t>((std::uint16_t{control_[0]} << 8) | control_[1]);
      if (!isValidCloseCode(code)) {
        step.error = ProtocolError::bad_close_code;
        std::string reason = "bad close code ";
        reason += std::to_string(code);
        step.answer = closeFrame(kCloseProtocolError, reason);
      } else if (!validUtf8(payload.substr(2))) {
        step.error = ProtocolError::invalid_close_utf8;
        step.answer = closeFrame(kCloseProtocolError, step.error.message());
      } else {
        // A valid close is answered with the peer's own code and an empty reason.
        step.answer = closeFrame(code, {});
      }
      break;
    }
  }
  return step;
}

}  // namespace zandrel::ws
