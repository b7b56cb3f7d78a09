#include "duplex/stream_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <sys/socket.h>

#include "asio/signal_wait.h"
#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "common/socket_discard.h"
#include "duplex/download_path.h"
#include "duplex/download_window.h"
#include "duplex/records.h"
#include "duplex/upload_tally.h"
#include "duplex/download_payload.h"
#include "duplex/stream_connection.h"
#include "duplex/stream_rtt.h"
#include "netinfo/device_features.h"
#include "ws/frame_parser.h"
#include "ws/protocol.h"

namespace zandrel::duplex {

namespace asio = boost::asio;

namespace {

const std::array<std::uint8_t, 10>& downloadHeader() {
  static const std::array<std::uint8_t, 10> kHeader = ws::binaryHeader64(kDownloadMessageSize);
  return kHeader;
}

// Sets the reader-ended signal on every way out of the upload reader, and
// ends a wait of the download for the peer's count (which no longer comes).
struct FireOnExit {
  SignalPtr signal;
  DownloadWindow* window = nullptr;
  ~FireOnExit() {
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
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(parser.payloadLeft(), scratch.size()));
  const bool binary = parser.payloadIsBinary();
  DiscardResult r = discardFromSocket(conn.socket().native_handle(), scratch.first(want));
  if (r.moved > 0) {
    parser.skipPayload(r.moved);
    if (binary) plan.uploaded(m, id, static_cast<std::int64_t>(r.moved));
    turn += r.moved;
  }
  if (r.error == EAGAIN || r.error == EINTR) {
    turn = 0;
    auto [ec] = co_await conn.socket().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    co_return !ec;
  }
  co_return r.error == 0 && !r.eof;
}

// Reads what the socket fd holds, up to into.size(), without waiting: true
// with n and ec (eof, or the failure) when the call is done, false when the
// socket had nothing yet.
bool readNow(int fd, std::span<std::uint8_t> into, std::size_t& n, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t got = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      ec = asio::error::eof;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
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

// Reads the peer's frames until the connection fails, the peer closes or
// breaks the protocol: counts binary payload per read (unless the stream
// has no upload), answers control frames, hands the window its counts.
// Payload is never unmasked, but for a count's few bytes; a large frame's
// is dropped in the kernel without a copy. Gives the strand up after every
// kTurnBytes, as the download's writes do, so that the two directions take
// equal turns.
asio::awaitable<void> uploadReader(Manager& m, std::string id,
                                   std::shared_ptr<StreamConnection> conn, SignalPtr reader_ended,
                                   bool count_upload, std::shared_ptr<DownloadWindow> window,
                                   std::shared_ptr<UploadTally> tally) {
  FireOnExit fire{reader_ended, window.get()};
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
    if (turn >= kTurnBytes) {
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
    if (!readNow(conn->socket().native_handle(), scratch.first(want), n, ec)) {
      turn = 0;
      std::tie(ec, n) = co_await conn->socket().async_read_some(asio::buffer(chunk.get(), want), kTuple);
    }
    turn += n;
    const auto read_at = StreamConnection::TimerClock::now();
    reading = co_await consumeRead(m, id, *conn, parser, scratch.first(n), read_at, large_frames, plan);
    if (ec) reading = false;
  }
}

// The path for this stream's download, from the device its local address
// is on (the device that carries its replies on a LAN).
DownloadPath downloadPathOf(StreamConnection& conn) {
  const std::optional<DownloadPath> fixed = fixedDownloadPath();
  std::optional<bool> gathers;  // looked up only when no path is fixed
  if (!fixed) {
    boost::system::error_code ec;
    const auto local = conn.socket().local_endpoint(ec);
    if (!ec) gathers = netinfo::addressGathers(local.address());
  }
  return chooseDownloadPath(fixed, gathers);
}

// Hands the session's end to the connection, on its strand.
void notifySessionEnded(std::weak_ptr<StreamConnection> weak) {
  auto conn = weak.lock();
  if (!conn) return;
  asio::post(conn->socket().get_executor(), [weak] {
    if (auto c = weak.lock()) c->sessionEnded();
  });
}

// The connection reports the payload as the peer acknowledges it.
// With a window, a message goes out only when the peer's counts leave room
// for it (checked again at least every kWindowPoll, so that the session's
// end is seen while waiting). A message is booked as sent when its write
// begins: the peer counts its bytes as they arrive, and the write gives the
// reader turns, so a count may take in part of the message under way.
// While it waits no write reports what the peer acknowledges: the wait
// does, or the bytes left in the send buffer would be counted only at the
// next message.
asio::awaitable<void> downloadLoop(std::shared_ptr<StreamConnection> conn, SignalPtr done,
                                   SignalPtr reader_ended, std::shared_ptr<DownloadWindow> window) {
  constexpr auto kWindowPoll = std::chrono::milliseconds(50);
  const std::span<const std::uint8_t> payload = downloadPayload();
  const int file = downloadPathOf(*conn) == DownloadPath::sendfile ? downloadPayloadFile() : -1;
  while (!done->isFired() && !reader_ended->isFired()) {
    if (window && !window->roomFor(payload.size())) {
      co_await window->waitForCount(kWindowPoll);
      conn->reportDelivered();
      continue;
    }
    if (window) window->sent(payload.size());
    if (!co_await conn->writeMessage(downloadHeader(), payload, file)) break;
  }
}

// While the session runs, its snapshot as a text message twice a second, the
// first at once, for a client that asked for it (StreamUpgrade::push): a
// browser whose own requests wait behind its streams still hears the figures
// with the stream's data. A push that cannot begin within a period (a
// message write under way on a slow link) is skipped for a newer one. The
// snapshot is taken once the push holds the write turn, not before it
// waits: a page takes a push as the newest answer there is, and one taken
// before the wait could be older than a poll's answer that arrived first,
// or still say "running" after the stop.
asio::awaitable<void> snapshotPusher(Manager& m, std::shared_ptr<StreamConnection> conn,
                                     std::shared_ptr<asio::steady_timer> timer, SignalPtr done,
                                     SignalPtr ended) {
  FireOnExit fire{ended};
  constexpr auto kPushPeriod = std::chrono::milliseconds(500);
  const auto snapshot_frame = [&m, done] {
    if (done->isFired()) return std::string();
    JsonWriter w;
    writeJson(w, m.snapshot());  // copied under the manager's lock, encoded after it
    return w.ok() ? ws::textFrame(w.str()) : std::string();
  };
  while (!done->isFired() && conn->socket().is_open()) {
    const auto due = StreamConnection::TimerClock::now() + kPushPeriod;
    co_await conn->writeFrame(snapshot_frame, due);
    if (!conn->socket().is_open()) break;  // closed while the push waited or wrote
    timer->expires_at(due);
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec) break;  // the stream is ending
  }
}

// Tells a client that asked for it what the host has read of its upload
// (see upload_tally.h), until the stream ends. A count waits for a message
// write under way, however long it takes, and keeps its place in the queue
// for the turn: one that gave up could miss the message's end, and the
// next message would start before it, holding the client's upload back
// for a whole message more. The count is taken once the turn is held, so
// counts that come meanwhile are told as one. Nothing new, no turn is
// asked for. The close ends a wait for the turn; after it, no rest.
asio::awaitable<void> countReporter(std::shared_ptr<StreamConnection> conn,
                                    std::shared_ptr<UploadTally> tally, SignalPtr ended) {
  FireOnExit fire{ended};
  const auto count_frame = [&tally] {
    const std::optional<std::uint64_t> n = tally->take();
    return n ? ws::textFrame(std::to_string(*n)) : std::string();
  };
  while (conn->socket().is_open()) {
    co_await tally->wait();
    if (!conn->socket().is_open()) break;
    if (!tally->fresh()) continue;  // the period passed with nothing read
    if (!co_await conn->writeFrame(count_frame, StreamConnection::TimerClock::time_point::max()) &&
        conn->socket().is_open())
      co_await tally->rest();  // a failed connection: the close comes soon
  }
}

// From streamOpened to the end of the stream's work; may throw.
asio::awaitable<void> serveStream(Manager& m, StreamUpgrade up,
                                  std::shared_ptr<StreamConnection> conn, SignalPtr reader_ended,
                                  std::shared_ptr<UploadTally> tally) {
  std::shared_ptr<DownloadWindow> window;
  if (up.window > 0) window = std::make_shared<DownloadWindow>(conn->socket().get_executor(), up.window);
  if (up.upload || window) {
    conn->takeTurnsWithReader();
    asio::co_spawn(conn->socket().get_executor(),
                   uploadReader(m, up.id, conn, reader_ended, up.upload, window, tally),
                   ReportFailure{"stream: upload reader"});
  }
  SignalPtr done = m.sessionDone(up.id);
  std::uint64_t ticket =
      done->subscribe([weak = std::weak_ptr<StreamConnection>(conn)] { notifySessionEnded(weak); });

  if (up.download) {
    co_await downloadLoop(conn, done, reader_ended, window);
    // The peer ended the stream but still takes what was written: count it.
    // After a stop nothing more would be counted.
    if (!done->isFired()) co_await conn->settleDelivery();
  } else {
    co_await waitSignal(done, reader_ended);
  }
  done->unsubscribe(ticket);
}

}  // namespace

asio::awaitable<void> runStream(Manager& m, asio::ip::tcp::socket socket, StreamUpgrade up,
                                StreamLimits limits) {
  StreamConnection::DeliveryReport delivered;
  if (up.download) delivered = [&m, id = up.id](std::int64_t n) { m.addBytes(id, n, 0); };
  auto conn = std::make_shared<StreamConnection>(std::move(socket), limits, std::move(delivered));
  if (!co_await conn->writeAll(up.handshake)) {
    conn->close();
    co_return;
  }
  m.streamOpened(up.id);
  RttBoard::Enrollment rtt = enrollStreamRtt(m, up.id, up.download, up.upload, conn);
  auto reader_ended = OneShotSignal::make();
  auto pusher_ended = OneShotSignal::make();
  auto push_timer = std::make_shared<asio::steady_timer>(conn->socket().get_executor());
  if (up.push) {
    asio::co_spawn(conn->socket().get_executor(),
                   snapshotPusher(m, conn, push_timer, m.sessionDone(up.id), pusher_ended),
                   ReportFailure{"stream: snapshot pusher"});
  }
  auto counts_ended = OneShotSignal::make();
  std::shared_ptr<UploadTally> tally;
  if (up.counts) {
    tally = std::make_shared<UploadTally>(conn->socket().get_executor());
    asio::co_spawn(conn->socket().get_executor(), countReporter(conn, tally, counts_ended),
                   ReportFailure{"stream: upload counts"});
  }
  std::exception_ptr failure;
  try {
    co_await serveStream(m, up, conn, reader_ended, tally);
  } catch (...) {
    // Nothing is expected to throw; the cleanup below runs all the same.
    failure = std::current_exception();
  }
  ReportFailure{"stream"}(failure);
  conn->reportDelivered();  // what arrived after the last report
  rtt.reset();
  m.streamClosed(up.id);
  conn->close();
  // The reader fails at once on the closed socket; wait for it so that no
  // task of the stream outlives this call.
  if (up.upload || up.window > 0) co_await waitSignal(reader_ended);
  if (up.push) {
    push_timer->cancel();
    co_await waitSignal(pusher_ended);
  }
  if (tally) {
    tally->wake();
    co_await waitSignal(counts_ended);
  }
}

}  // namespace zandrel::duplex
