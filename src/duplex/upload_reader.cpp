#include "duplex/upload_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "duplex/stream_upgrade.h"
#include "ws/frame_parser.h"

namespace zandrel::duplex {

namespace asio = boost::asio;

namespace {

// Sets the reader-ended signal on every way out of the upload reader, and
// ends a wait of the download for the peer's count (which no longer comes).
struct EndOnExit {
  SignalPtr signal;
  DownloadWindow* window = nullptr;
  ~EndOnExit() {
    signal->fire();
    if (window != nullptr) window->wake();
  }
};

// What the reader does besides answering control frames: count binary
// payload as upload, and hand the download window the peer's counts.
struct ReaderPlan {
  bool count_upload = true;
  DownloadWindow* window = nullptr;  // none: text messages are passed over
  UploadTally* tally = nullptr;      // none: the peer asked for no counts
  CountMessage count;
  bool text_message = false;  // the data message under way is text
  bool fin = false;           // the frame under way ends its message

  void frameStarted(const ws::FrameParser::Step& step) {
    if (step.opcode != ws::Opcode::continuation) text_message = step.opcode == ws::Opcode::text;
    fin = step.fin;
    if (window != nullptr && text_message)
      count.frameStarted(step.opcode != ws::Opcode::continuation, step.length, step.mask);
  }
  void textPayload(std::span<const std::uint8_t> bytes, const ws::FrameParser& parser) {
    if (window == nullptr) return;
    count.payload(bytes);
    if (parser.payloadLeft() == 0) frameEnded();
  }
  void frameEnded() {
    if (window == nullptr || !text_message || !fin) return;
    if (auto n = count.finish()) window->received(*n);
  }
  // Upload payload read.
  void uploaded(Manager& m, const std::string& id, std::int64_t n) const {
    if (!count_upload || n <= 0) return;
    m.addBytes(id, 0, n);
    if (tally != nullptr) tally->add(static_cast<std::uint64_t>(n));
  }
  // Whether the payload under way is read rather than dropped unseen.
  bool reads(const ws::FrameParser& parser) const {
    return window != nullptr && !parser.payloadIsBinary() && count.wanted();
  }
};

// Frames of this size or more have their payload dropped in the kernel;
// smaller ones are read whole into the chunk buffer.
constexpr std::uint64_t kLargeFrame = 65536;
// The longest frame header a peer sends: 2 + 8 length bytes + 4 mask bytes.
constexpr std::size_t kMaxHeader = 14;

// Drops what the socket holds of the payload under way, counting a binary
// frame's bytes and adding them to `turn`, or waits until the socket has
// bytes for it (a turn of its own: `turn` starts again). False when the
// reading ends.
asio::awaitable<bool> dropPayload(Manager& m, const std::string& id, StreamConnection& conn,
                                  std::span<std::uint8_t> scratch, ws::FrameParser& parser,
                                  std::size_t& turn, const ReaderPlan& plan) {
  // No more than what is left of the turn.
  const std::size_t turn_size = conn.readTurn();
  const std::size_t room = turn < turn_size ? turn_size - turn : 1;
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(parser.payloadLeft(), std::min(scratch.size(), room)));
  const bool binary = parser.payloadIsBinary();
  DiscardResult r = conn.dropNow(scratch.first(want));
  if (r.moved > 0) {
    parser.skipPayload(r.moved);
    if (binary) plan.uploaded(m, id, static_cast<std::int64_t>(r.moved));
    turn += r.moved;
  }
  if (r.error == EAGAIN || r.error == EINTR) {
    turn = 0;
    co_return co_await conn.waitReadable();
  }
  co_return r.error == 0 && !r.eof;
}

// Passes one read's bytes through the parser: counts binary payload, hands
// text to the plan and answers control frames; what came before an answer is reported first,
// since the answer may wait up to its limit. False when the reading ends
// (a close, a violation, an answer that failed).
asio::awaitable<bool> consumeRead(Manager& m, const std::string& id, StreamConnection& conn,
                                  ws::FrameParser& parser, std::span<const std::uint8_t> rest,
                                  StreamConnection::TimerClock::time_point read_at, bool& large_frames,
                                  ReaderPlan& plan) {
  bool reading = true;
  std::int64_t counted = 0;
  while (!rest.empty() && reading) {
    const std::span<const std::uint8_t> before = rest;
    ws::FrameParser::Step step = parser.consume(rest);
    rest = rest.subspan(step.used);
    using Kind = ws::FrameParser::Kind;
    switch (step.kind) {
      case Kind::need_more:
      case Kind::pong:
        break;
      case Kind::data_frame:
        large_frames = step.length >= kLargeFrame;
        plan.frameStarted(step);
        if (step.length == 0) plan.frameEnded();
        break;
      case Kind::payload:
        if (step.binary) {
          if (plan.count_upload) counted += static_cast<std::int64_t>(step.used);
        } else {
          plan.textPayload(before.first(step.used), parser);
        }
        break;
      case Kind::ping:
      case Kind::close:
      case Kind::violation: {
        plan.uploaded(m, id, counted);
        counted = 0;
        const bool is_close = step.kind != Kind::ping;
        auto result = co_await conn.writeAnswer(step.answer.view(), read_at, is_close);
        if (is_close || result == StreamConnection::AnswerResult::failed) reading = false;
        break;
      }
      case Kind::too_long:
        reading = false;
        break;
    }
  }
  plan.uploaded(m, id, counted);
  co_return reading;
}

}  // namespace

asio::awaitable<void> uploadReader(Manager& m, std::string id,
                                   std::shared_ptr<StreamConnection> conn, SignalPtr reader_ended,
                                   bool count_upload, std::shared_ptr<DownloadWindow> window,
                                   std::shared_ptr<UploadTally> tally) {
  EndOnExit end{reader_ended, window.get()};
  ReaderPlan plan;
  plan.count_upload = count_upload;
  plan.window = window.get();
  plan.tally = tally.get();
  // Left uninitialised, as make_unique_for_overwrite would (libc++ 14 lacks it).
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kUploadChunk]);
  const std::span<std::uint8_t> scratch(chunk.get(), kUploadChunk);
  ws::FrameParser parser;
  // The last data frame was large; so presumed at the start, so that the
  // first read takes a header and not a chunk of payload.
  bool large_frames = true;
  bool reading = true;
  std::size_t turn = 0;  // bytes read since the strand was last given up
  while (reading) {
    if (turn >= conn->readTurn()) {
      turn = 0;
      co_await yieldTurn();
    }
    const bool counting_text = parser.payloadLeft() > 0 && plan.reads(parser);
    if (parser.payloadLeft() > 0 && !counting_text) {
      reading = co_await dropPayload(m, id, *conn, scratch, parser, turn, plan);
      continue;
    }
    // At a frame boundary after large frames, read no more than a header, so
    // that the payload behind it can be dropped; a count's few bytes are read
    // on their own. What the socket holds is read within the turn; only an
    // empty socket is waited for.
    const std::size_t want = counting_text ? static_cast<std::size_t>(parser.payloadLeft())
                             : large_frames ? kMaxHeader
                                            : kUploadChunk;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!conn->readNow(scratch.first(want), n, ec)) {
      turn = 0;
      std::tie(ec, n) = co_await conn->readSome(scratch.first(want));
    }
    turn += n;
    const auto read_at = StreamConnection::TimerClock::now();
    reading = co_await consumeRead(m, id, *conn, parser, scratch.first(n), read_at, large_frames, plan);
    if (ec) reading = false;
  }
}

}  // namespace zandrel::duplex
