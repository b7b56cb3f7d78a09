// The frame parser over arbitrary client bytes. Properties: every step takes
// at most what it was given and need_more takes all of it; feeding the bytes
// whole, one at a time, or skipping data payload with skipPayload() gives the
// same frames, the same payload counts and the same answers; every answer is
// a well-formed unmasked final control frame whose close reason is UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "ws/frame_parser.h"
#include "ws/protocol.h"

namespace {

using zandrel::ws::FrameParser;
using Kind = FrameParser::Kind;

void checkAnswer(const zandrel::ws::ControlFrame& f) {
  if (f.empty()) return;
  FUZZ_CHECK(f.size >= 2 && f.size <= 2 + zandrel::ws::kMaxControlPayload);
  FUZZ_CHECK((f.bytes[0] & 0xF0) == 0x80);          // final, no reserved bits
  FUZZ_CHECK((f.bytes[1] & 0x80) == 0);             // unmasked
  FUZZ_CHECK(f.bytes[1] == f.size - 2);             // length as written
  if ((f.bytes[0] & 0x0F) == 0x8 && f.size >= 4)
    FUZZ_CHECK(zandrel::validUtf8(f.view().substr(4)));
}

// One record per event; payload steps of a frame are summed into one.
struct Trace {
  std::vector<std::string> events;
  std::uint64_t payload = 0;
  bool ended = false;

  void flushPayload() {
    if (payload) events.push_back("payload " + std::to_string(payload));
    payload = 0;
  }
  void add(const FrameParser::Step& s) {
    if (s.kind == Kind::need_more) return;
    if (s.kind == Kind::payload) {
      payload += s.used;
      return;
    }
    flushPayload();
    std::string e = std::to_string(static_cast<int>(s.kind));
    if (s.kind == Kind::data_frame) {
      e += " op" + std::to_string(static_cast<int>(s.opcode)) + (s.fin ? " fin" : "") + " len" +
           std::to_string(s.length) + (s.binary ? " bin" : "");
    }
    e += " err" + std::to_string(s.error.value()) + " ";
    e.append(s.answer.view());
    events.push_back(e);
    checkAnswer(s.answer);
    if (s.kind == Kind::close || s.kind == Kind::violation || s.kind == Kind::too_long)
      ended = true;
  }
};

// Feeds `data` in pieces of at most `piece` bytes; with `skip`, the payload
// of a data frame is passed over with skipPayload() as far as it was given.
Trace run(std::span<const std::uint8_t> data, std::size_t piece, bool skip) {
  FrameParser p;
  Trace t;
  std::size_t pos = 0;
  while (pos < data.size() && !t.ended) {
    std::span<const std::uint8_t> in = data.subspan(pos, std::min(piece, data.size() - pos));
    while (!in.empty() && !t.ended) {
      if (skip && p.payloadLeft() > 0) {
        std::uint64_t n = std::min<std::uint64_t>(p.payloadLeft(), in.size());
        bool binary = p.payloadIsBinary();
        p.skipPayload(n);
        FrameParser::Step s;
        s.kind = Kind::payload;
        s.used = static_cast<std::size_t>(n);
        s.binary = binary;
        t.add(s);
        in = in.subspan(static_cast<std::size_t>(n));
        continue;
      }
      FrameParser::Step s = p.consume(in);
      FUZZ_CHECK(s.used <= in.size());
      if (s.kind == Kind::need_more) FUZZ_CHECK(s.used == in.size());
      if (s.kind == Kind::payload) FUZZ_CHECK(s.used > 0);
      t.add(s);
      in = in.subspan(s.used);
    }
    pos += piece;
  }
  t.flushPayload();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  Trace whole = run(bytes, size ? size : 1, false);
  Trace single = run(bytes, 1, false);
  Trace skipped = run(bytes, 7, true);
  FUZZ_CHECK(whole.events == single.events);
  FUZZ_CHECK(whole.events == skipped.events);
  return 0;
}
