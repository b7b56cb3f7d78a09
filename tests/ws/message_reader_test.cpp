/*
 * Feeds client byte streams to MessageReader in pieces of varying size and checks that the split
 * doesn't change what comes out. Cases are built from masked frames; run drives consume over them
 * and records each message, answer and close as a string, and the lists are compared whole, order
 * included. The last test turns to frames sent the other way, which are unmasked.
 */
#include "ws/message_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A masked client frame; b0 is FIN/RSV/opcode.
Bytes frame(std::uint8_t b0, std::string_view payload) {
  const std::uint64_t n = payload.size();
  Bytes out;
  out.reserve(n + 8);
  out.push_back(b0);
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    // 126 announces a 16-bit length, high byte first: 1025 goes out as 04 01. The 64-bit form
    // isn't built, so payloads must stay within 65535 bytes.
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  const std::uint8_t key[4] = {0x9C, 0x01, 0x7E, 0xD5};
  for (std::uint8_t k : key) out.push_back(k);
  // Masking is XOR with the key byte at i mod 4, so 'h' (68 hex) becomes F4 under 9C.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the reader made of a byte stream fed in pieces of at most `piece`
// bytes: each message as "t:" or "b:" and its payload, each answer and the
// close answer as their raw frames, in order.
struct Outcome {
  std::vector<std::string> events;
  bool closed = false;
};

Outcome run(const Bytes& in, std::size_t piece, std::size_t limit = 1024) {
  MessageReader reader(limit);
  Outcome out;
  std::size_t pos = 0;
  while (pos < in.size() && !out.closed) {
    const std::size_t end = std::min(in.size(), pos + piece);
    std::span<const std::uint8_t> rest(in.data() + pos, end - pos);
    while (!rest.empty() && !out.closed) {
      MessageReader::Step s = reader.consume(rest);
      // The inner loop ends only when rest is empty or the reader has closed, so each step has to
      // use at least one byte.
      EXPECT_GT(s.used, 0u);
      rest = rest.subspan(s.used);
      switch (s.kind) {
        case MessageReader::Kind::need_more:
          break;
        case MessageReader::Kind::message:
          out.events.push_back((s.opcode == Opcode::text ? "t:" : "b:") + std::string(s.payload));
          break;
        case MessageReader::Kind::answer:
          out.events.push_back("answer:" + std::string(s.answer.view()));
          break;
        case MessageReader::Kind::close:
          out.events.push_back("close:" + std::string(s.answer.view()));
          // Stops both loops, so bytes behind the close are not fed.
          out.closed = true;
          break;
      }
    }
    pos = end - rest.size();
  }
  return out;
}

// Expected closes come from closeFrame itself, so the cases check code and reason rather than the
// frame's layout.
std::string closeAnswer(std::uint16_t code, std::string_view reason) {
  return "close:" + std::string(closeFrame(code, reason).view());
}

// In the fragment case 02 opens a binary message without FIN, 00 continues it and 80 ends it. The
// ping (89) in the middle is answered at once, so its pong comes before the joined "fragment". The
// close payload 03 E8 is 3 * 256 + 232 = 1000, and the answer carries the same code.
TEST(MessageReader, WholeMessagesWhateverTheSplit) {
  const std::string big(1024, 'x');
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::string> want;
  } cases[] = {
      {"text", frame(0x81, "hello"), {"t:hello"}},
      {"binary, empty", frame(0x82, ""), {"b:"}},
      {"two in a row", cat({frame(0x82, "ab"), frame(0x81, "cd")}), {"b:ab", "t:cd"}},
      {"fragments with a ping between",
       cat({frame(0x02, "fra"), frame(0x89, "p"), frame(0x00, "gm"), frame(0x80, "ent")}),
       {"answer:" + std::string(controlFrame(Opcode::pong, "p").view()), "b:fragment"}},
      {"exactly the limit", frame(0x82, big), {"b:" + big}},
      {"pong ignored", cat({frame(0x8A, "x"), frame(0x81, "é")}), {"t:é"}},
      {"close answered", frame(0x88, "\x03\xe8"), {closeAnswer(1000, "")}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.in.size(); ++piece) {
      Outcome o = run(c.in, piece);
      EXPECT_EQ(o.events, c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// The limit applies to the whole message: fragments of 1000 and 25 bytes each fit in 1024, but
// their sum of 1025 is refused. The unmasked frame is one whose second byte, 01, lacks the 80 bit.
TEST(MessageReader, RefusesWhatItWillNotEcho) {
  const std::string over(1025, 'x');
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::string> want;
  } cases[] = {
      {"one byte over the limit", frame(0x82, over), {closeAnswer(1009, "message too big")}},
      {"fragments over the limit",
       cat({frame(0x02, std::string(1000, 'a')), frame(0x80, std::string(25, 'b'))}),
       {closeAnswer(1009, "message too big")}},
      {"the message before a large one still comes back",
       cat({frame(0x81, "ok"), frame(0x82, over)}),
       {"t:ok", closeAnswer(1009, "message too big")}},
      {"text that is not UTF-8", frame(0x81, "\xff\xfe"),
       {closeAnswer(1007, "invalid utf8 payload")}},
      {"unmasked frame", Bytes{0x81, 0x01, 'x'}, {closeAnswer(1002, "bad MASK")}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.in.size()}) {
      Outcome o = run(c.in, piece);
      EXPECT_EQ(o.events, c.want) << c.name << ", pieces of " << piece;
      EXPECT_TRUE(o.closed) << c.name;
    }
  }
}

TEST(MessageReader, DataFramesUseTheShortestLengthForm) {
  for (std::size_t n : {0u, 125u, 126u, 1024u, 65535u, 65536u}) {
    const std::string payload(n, 'z');
    const std::string f = dataFrame(Opcode::binary, payload);
    const std::size_t head = n < 126 ? 2 : n <= 65535 ? 4 : 10;
    // Stops the test on a wrong size, since the lines below index into the frame and cut it at
    // head.
    ASSERT_EQ(f.size(), head + n) << n;
    EXPECT_EQ(static_cast<std::uint8_t>(f[0]), 0x82);
    // Comparing the full byte also shows that the mask bit, 80, is clear.
    EXPECT_EQ(static_cast<std::uint8_t>(f[1]), n < 126 ? n : n <= 65535 ? 126u : 127u) << n;
    EXPECT_EQ(f.substr(head), payload);
  }
  EXPECT_EQ(dataFrame(Opcode::text, "hi"), std::string("\x81\x02hi", 4));
}

}  // namespace
}  // namespace zandrel::ws
