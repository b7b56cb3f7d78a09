/*
 * Drives the WebSocket frame parser with hand-built client frames and checks its steps and the
 * answer frames it prepares. The helpers frame(), close() and cat() build the input, and run()
 * feeds it to a fresh parser, collecting what happened in an Outcome that can be compared as a
 * whole. runEverySplit() repeats this with the bytes cut at different places, because a parser fed
 * from a socket must give the same result however the data arrives. Expected answers are written
 * as hex or built with closeFrame and controlFrame. The last two tests call consume directly to
 * check how many bytes a step takes.
 */
#include "ws/frame_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as a client sends it. b0 is the first byte (FIN, RSV, opcode);
// `len_bytes` forces the length form (0: shortest, 2 or 8 extended).
Bytes frame(std::uint8_t b0, std::string_view payload, bool masked = true, int len_bytes = 0) {
  Bytes out{b0};
  std::uint64_t n = payload.size();
  // The mask bit shares its byte with the 7-bit length, so each length form below has to include
  // it.
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  // The shortest form: up to 125 bytes fit the length byte itself, up to 65535 take two further
  // bytes, anything longer takes eight.
  if (len_bytes == 0) len_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
  if (len_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (len_bytes == 2) {
    // 126 in the length field announces a 16-bit length, high byte first: 300 is sent as 0x01
    // 0x2C.
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // 127 announces a 64-bit length, again high byte first.
    out.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  // A fixed key keeps the frames the same on every run. Its bytes repeat every four payload bytes,
  // counted from the payload's start, so a parser must keep its place in the key across cuts.
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Payload of a close frame: the code in two bytes, high byte first, then the reason. 1000 gives 03
// e8.
std::string close(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + std::string(reason);
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char, since a negative char would give a negative index into digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What the parser made of a byte stream: payload counts, every answer in
// order, the frames seen and how the reading ended.
struct Outcome {
  std::uint64_t binary = 0, text = 0;
  std::string answers;  // hex of the answer frames, concatenated
  std::string frames;   // "op/fin/len " per data frame
  std::string end;      // "", "close", "violation", "too_long"
  std::string error;    // message of the step's error, if any

  // Lets runEverySplit compare a split run with the whole run in one check, so a new field is
  // covered automatically.
  bool operator==(const Outcome&) const = default;
};

// Lets GoogleTest print a readable Outcome when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{binary " << o.binary << ", text " << o.text << ", answers " << o.answers
            << ", frames " << o.frames << ", end '" << o.end << "', error '" << o.error << "'}";
}

// Feeds the bytes in pieces cut at `cuts` (ascending offsets).
Outcome run(const Bytes& in, std::vector<std::size_t> cuts = {}) {
  Outcome o;
  FrameParser parser;
  // The end of the input acts as the last cut, so the final piece is fed like the others and no
  // cuts means one piece.
  cuts.push_back(in.size());
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    std::span<const std::uint8_t> piece(in.data() + from, to - from);
    from = to;
    // One piece may hold several frames, so it is consumed step by step. After a close or an error
    // the rest of the input is left alone.
    while (!piece.empty() && o.end.empty()) {
      FrameParser::Step s = parser.consume(piece);
      // Without this check a parser that asks for more while taking nothing would keep the loop
      // running forever.
      if (s.used == 0 && s.kind == FrameParser::Kind::need_more) {
        ADD_FAILURE() << "no progress";
        return o;
      }
      // Steps report how many bytes they took; whatever remains is offered again in the next step.
      piece = piece.subspan(s.used);
      using K = FrameParser::Kind;
      switch (s.kind) {
        case K::need_more:
        case K::pong:
          break;
        case K::data_frame:
          // Recorded once per data frame header, not per payload step, so the text is the same
          // however the payload is cut.
          o.frames += std::to_string(static_cast<int>(s.opcode)) + "/" + (s.fin ? "1" : "0") +
                      "/" + std::to_string(s.length) + " ";
          break;
        case K::payload:
          (s.binary ? o.binary : o.text) += s.used;
          break;
        case K::ping:
          o.answers += hex(s.answer.view());
          break;
        case K::close:
        case K::violation:
        case K::too_long:
          o.answers += hex(s.answer.view());
          // A close and a violation may carry similar answers, so the way the reading ended is
          // kept apart from them.
          o.end = s.kind == K::close ? "close" : s.kind == K::violation ? "violation" : "too_long";
          break;
      }
      if (s.error) o.error = s.error.message();
    }
  }
  return o;
}

// The outcome must not depend on how the bytes arrive: whole, cut once at
// every offset, or one byte at a time.
Outcome runEverySplit(const Bytes& in) {
  Outcome whole = run(in);
  // Parses the whole input once per offset, so the cost grows with the square of its length: a
  // masked frame with 70000 payload bytes is 70014 bytes long and takes 70013 such runs.
  for (std::size_t k = 1; k < in.size(); ++k) EXPECT_EQ(run(in, {k}), whole) << "cut at " << k;
  std::vector<std::size_t> every;
  for (std::size_t k = 1; k < in.size(); ++k) every.push_back(k);
  EXPECT_EQ(run(in, every), whole) << "byte by byte";
  return whole;
}

std::string answer(const ControlFrame& f) { return hex(f.view()); }

// Answers are unmasked: "8a026869" is FIN with pong, length 2 and "hi". A valid close is answered
// with its code alone, so 1000 gives 880203e8 with or without a reason. A close payload of one
// byte cannot hold a code and is answered like an empty one. A pong needs no answer.
TEST(FrameParser, ControlFrameAnswers) {
  const std::string p125(125, 'p');
  struct Row {
    const char* name;
    Bytes in;
    std::string answers;
    const char* end;
  } rows[] = {
      {"ping", frame(0x89, "hi"), "8a026869", ""},
      {"empty ping", frame(0x89, ""), "8a00", ""},
      {"ping of 125 bytes", frame(0x89, p125), answer(controlFrame(Opcode::pong, p125)), ""},
      {"pong", frame(0x8A, "x"), "", ""},
      {"close 1000", frame(0x88, close(1000)), "880203e8", "close"},
      {"close 1000 with reason: no reason back", frame(0x88, close(1000, "bye")), "880203e8", "close"},
      {"close 1001", frame(0x88, close(1001)), "880203e9", "close"},
      {"close 1003", frame(0x88, close(1003)), "880203eb", "close"},
      {"close 1007", frame(0x88, close(1007)), "880203ef", "close"},
      {"close 1013", frame(0x88, close(1013)), "880203f5", "close"},
      {"close 3000", frame(0x88, close(3000)), "88020bb8", "close"},
      {"close 4999", frame(0x88, close(4999)), "88021387", "close"},
      {"close utf-8 reason", frame(0x88, close(1000, "\xC3\xA9t\xC3\xA9")), "880203e8", "close"},
      {"empty close", frame(0x88, ""), "8800", "close"},
      {"close of one byte", frame(0x88, "\x03"), "8800", "close"},
  };
  for (const auto& r : rows) {
    Outcome o = runEverySplit(r.in);
    EXPECT_EQ(o.answers, r.answers) << r.name;
    EXPECT_EQ(o.end, r.end) << r.name;
  }
}

TEST(FrameParser, BadCloseCodesAndReasons) {
  // The values lie on both sides of the accepted ranges, for example 2999 below 3000 and 5000
  // above 4999. The answer carries 1002 and names the code, yet the reading ends as "close", not
  // as a violation.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
    Outcome o = runEverySplit(frame(0x88, close(static_cast<std::uint16_t>(code))));
    EXPECT_EQ(o.answers, answer(closeFrame(1002, "bad close code " + std::to_string(code))));
    EXPECT_EQ(o.end, "close");
  }
  // A bad code is judged before the reason.
  EXPECT_EQ(run(frame(0x88, close(1005, "\xFF"))).answers,
            answer(closeFrame(1002, "bad close code 1005")));
  // Different ways to break UTF-8: a byte that never occurs, an overlong form, a surrogate, a
  // value above U+10FFFF, and a sequence cut off at the end. Hex is used in the failure message
  // because the bytes do not print.
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xC3"}) {
    Outcome o = runEverySplit(frame(0x88, close(1000, bad)));
    EXPECT_EQ(o.answers, answer(closeFrame(1002, "invalid utf8 payload in close frame"))) << hex(bad);
    EXPECT_EQ(o.end, "close");
  }
}

TEST(FrameParser, FramingViolationsJoinTheirReasons) {
  // Leaves a message open, so a following frame may only continue it or be a control frame; a new
  // text or binary frame is "data before FIN".
  const Bytes unfinished = frame(0x02, "ab");  // binary, no FIN
  struct Row {
    const char* reason;
    Bytes in;
  } rows[] = {
      {"RSV1 set", frame(0xC2, "x")},
      {"RSV2 set", frame(0xA2, "x")},
      {"RSV3 set", frame(0x92, "x")},
      {"RSV1 set, RSV2 set, RSV3 set", frame(0xF2, "x")},
      {"continuation after FIN", frame(0x80, "x")},
      {"continuation after FIN", cat({frame(0x82, "a"), frame(0x80, "b")})},
      {"data before FIN", cat({unfinished, frame(0x82, "c")})},
      {"data before FIN", cat({frame(0x01, "a"), frame(0x81, "b")})},
      {"bad opcode 3", frame(0x83, "")},
      {"bad opcode 7", frame(0x87, "")},
      {"bad opcode 11", frame(0x8B, "")},
      {"bad opcode 15", frame(0x8F, "")},
      {"len > 125 for control", frame(0x89, std::string(126, 'p'))},
      {"len > 125 for control", frame(0x88, "ab", true, 2)},  // extended length form
      {"FIN not set on control", frame(0x09, "")},
      {"len > 125 for control, FIN not set on control", frame(0x08, std::string(200, 'p'))},
      {"bad MASK", frame(0x82, "abc", false)},
      {"bad MASK", frame(0x89, "", false)},
      {"RSV1 set, data before FIN, bad MASK", cat({unfinished, frame(0xC1, "t", false)})},
      {"RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK", frame(0x70, "", false)},
      {"RSV1 set, RSV2 set, RSV3 set, bad opcode 14, bad MASK", frame(0x7E, "", false)},
      {"RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK",
       frame(0x79, std::string(300, 'p'), false)},
  };
  // One header can break several rules, and all reasons are reported in a fixed order: reserved
  // bits, then opcode, length and FIN, then the mask. 0xF2 sets all three reserved bits, so its
  // answer lists three reasons. The ping and close length rule looks at the length field, which is
  // why two bytes in the extended form fail too.
  for (const auto& r : rows) {
    Outcome o = runEverySplit(r.in);
    EXPECT_EQ(o.answers, answer(closeFrame(1002, r.reason))) << r.reason;
    EXPECT_EQ(o.end, "violation") << r.reason;
  }
  // Spells out one answer byte by byte, independent of closeFrame: length 0a is 10, two bytes for
  // the code 03ea and eight for "bad MASK".
  EXPECT_EQ(run(frame(0x82, "abc", false)).answers, "880a03ea626164204d41534b");  // 1002 "bad MASK"
}

// A 64-bit length with its top bit set ends the reading with no close frame. The second input also
// has reserved bits set and no mask, which shows that the length outranks those violations.
TEST(FrameParser, TopBitLengthEndsWithoutAnswer) {
  Bytes top = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  Bytes top_with_faults = {0xF2, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const Bytes& in : {top, top_with_faults}) {
    Outcome o = runEverySplit(in);
    EXPECT_EQ(o.end, "too_long");
    EXPECT_EQ(o.answers, "");
  }
  // The largest length without the top bit is a frame like any other.
  Outcome big = run({0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
  EXPECT_EQ(big.end, "");
  EXPECT_EQ(big.frames, "2/1/9223372036854775807 ");
}

TEST(FrameParser, CloseReasonIsCutAt125Bytes) {
  ControlFrame f = closeFrame(1002, std::string(300, 'r'));
  // A control payload holds at most 125 bytes: 2 for the code leave 123 for the reason, and the 2
  // header bytes make 127.
  ASSERT_EQ(f.size, 127u);
  EXPECT_EQ(f.bytes[1], 125);
  EXPECT_EQ(f.view().substr(2, 2), "\x03\xea");
  EXPECT_EQ(f.view().substr(4), std::string(123, 'r'));
  // A reason of exactly 123 bytes fits whole and reaches the same size.
  EXPECT_EQ(closeFrame(1002, std::string(123, 'r')).size, 127u);
}

// A continuation frame has opcode 0 and counts as the type that opened the message. In the
// fragmented binary row 2 + 2 + 1 = 5 bytes are binary, and the ping in between is answered
// without disturbing that. A finished text message must not make the next binary frame count as
// text.
TEST(FrameParser, CountsBinaryPayloadOnly) {
  const std::string k300(300, 'k'), k70000(70000, 'm');
  struct Row {
    const char* name;
    Bytes in;
    std::uint64_t binary, text;
    std::string frames, answers;
  } rows[] = {
      {"binary", frame(0x82, "hello"), 5, 0, "2/1/5 ", ""},
      {"empty binary", frame(0x82, ""), 0, 0, "2/1/0 ", ""},
      {"text then binary", cat({frame(0x81, "abc"), frame(0x82, "xyz")}), 3, 3, "1/1/3 2/1/3 ", ""},
      {"16-bit length", frame(0x82, k300), 300, 0, "2/1/300 ", ""},
      {"64-bit length", frame(0x82, k70000), 70000, 0, "2/1/70000 ", ""},
      {"short length in 64-bit form", frame(0x82, "ab", true, 8), 2, 0, "2/1/2 ", ""},
      {"fragmented binary with a ping inside",
       cat({frame(0x02, "ab"), frame(0x89, "p"), frame(0x00, "cd"), frame(0x80, "e")}), 5, 0,
       "2/0/2 0/0/2 0/1/1 ", "8a0170"},
      {"fragmented text is not counted", cat({frame(0x01, "ab"), frame(0x80, "cd")}), 0, 4,
       "1/0/2 0/1/2 ", ""},
      {"binary after fragmented text", cat({frame(0x01, "ab"), frame(0x80, "c"), frame(0x82, "d")}),
       1, 3, "1/0/2 0/1/1 2/1/1 ", ""},
  };
  for (const auto& r : rows) {
    Outcome o = runEverySplit(r.in);
    // Both counters are checked, so bytes credited to the wrong type show up twice.
    EXPECT_EQ(o.binary, r.binary) << r.name;
    EXPECT_EQ(o.text, r.text) << r.name;
    EXPECT_EQ(o.frames, r.frames) << r.name;
    EXPECT_EQ(o.answers, r.answers) << r.name;
    EXPECT_EQ(o.end, "") << r.name;
  }
}

TEST(FrameParser, SkippedPayloadKeepsFraming) {
  Bytes in = cat({frame(0x82, std::string(1000, 'z')), frame(0x89, "q")});
  FrameParser p;
  auto s = p.consume(in);
  ASSERT_EQ(s.kind, FrameParser::Kind::data_frame);
  // The first step takes the header alone, here 2 + 2 + 4 = 8 bytes with the 16-bit length and the
  // key, and leaves the payload to the caller.
  std::size_t header = s.used;
  EXPECT_EQ(p.payloadLeft(), 1000u);
  EXPECT_TRUE(p.payloadIsBinary());
  // The caller may drop payload without passing it through consume, in several parts, but has to
  // report each part so the parser knows where the next frame starts.
  p.skipPayload(600);
  EXPECT_EQ(p.payloadLeft(), 400u);
  p.skipPayload(400);
  EXPECT_EQ(p.payloadLeft(), 0u);
  // Starts right behind the skipped payload. If the count were off by a byte, the ping would not
  // be recognised at its header.
  auto rest = std::span(in).subspan(header + 1000);
  s = p.consume(rest);  // the ping, header and payload
  EXPECT_EQ(s.kind, FrameParser::Kind::ping);
  EXPECT_EQ(s.used, rest.size());
  EXPECT_EQ(hex(s.answer.view()), "8a0171");
}

// A control frame's header complete with part of its payload behind it: the
// need_more step takes every byte given (found by fuzzing: it took only the
// header, leaving payload bytes a caller could drop).
TEST(FrameParser, NeedMoreTakesEveryByte) {
  for (std::uint8_t b0 : {0x89, 0x8A, 0x88}) {
    // The literal is split after \xe8 because a, b, c and d are hex digits and would be read as
    // part of the escape. As a close payload it is code 1000 with the reason "abcd".
    Bytes in = frame(b0, std::string("\x03\xe8" "abcd", 6));
    // The header and key take 6 bytes and the frame 12, so the cuts run from a bare header to one
    // byte short of the end.
    for (std::size_t cut = 6; cut < in.size(); ++cut) {
      FrameParser p;
      auto s = p.consume(std::span(in).first(cut));
      EXPECT_EQ(s.kind, FrameParser::Kind::need_more) << int(b0) << " cut at " << cut;
      EXPECT_EQ(s.used, cut) << int(b0) << " cut at " << cut;
      // The parser must have kept the earlier payload bytes itself: the second call gets only the
      // remainder, completes the frame and uses exactly that remainder.
      s = p.consume(std::span(in).subspan(cut));
      EXPECT_NE(s.kind, FrameParser::Kind::need_more);
      EXPECT_EQ(s.used, in.size() - cut);
    }
  }
}

}  // namespace
}  // namespace zandrel::ws
