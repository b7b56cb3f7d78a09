#include "duplex/stream_endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "asio/signal_wait.h"
#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "duplex/download_device.h"
#include "duplex/download_path.h"
#include "duplex/download_payload.h"
#include "duplex/download_window.h"
#include "duplex/records.h"
#include "duplex/stream_connection.h"
#include "duplex/stream_readings.h"
#include "duplex/upload_reader.h"
#include "duplex/upload_tally.h"
#include "netinfo/address_text.h"
#include "ws/protocol.h"

namespace zandrel::duplex {

namespace asio = boost::asio;

namespace {

const std::array<std::uint8_t, 10>& downloadHeader() {
  static const std::array<std::uint8_t, 10> kHeader = ws::binaryHeader64(kDownloadMessageSize);
  return kHeader;
}

// Sets a task's ended signal on every way out of it.
struct FireOnExit {
  SignalPtr signal;
  ~FireOnExit() { signal->fire(); }
};

// The path for this stream's download, from the device its local address
// is on (the device that carries its replies on a LAN).
DownloadPath downloadPathOf(StreamConnection& conn) {
  const std::optional<DownloadPath> fixed = fixedDownloadPath();
  DownloadDevice device;  // looked up only when no path is fixed
  if (!fixed) {
    boost::system::error_code ec;
    const auto local = conn.socket().local_endpoint(ec);
    if (!ec) device = downloadDeviceOf(local.address());
  }
  return chooseDownloadPath(fixed, device.gathers, device.veth);
}

// Names the stream's two addresses to the manager, for the session's
// client's link.
void notePeer(Manager& m, const std::string& id, StreamConnection& conn) {
  boost::system::error_code ec_peer, ec_local;
  const auto peer = conn.socket().remote_endpoint(ec_peer);
  const auto local = conn.socket().local_endpoint(ec_local);
  if (ec_peer || ec_local) return;
  m.streamPeer(id, netinfo::canonicalAddressText(peer.address().to_string()),
               netinfo::canonicalAddressText(local.address().to_string()));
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
    conn->takeTurnsWithReader(up.download && up.upload);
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
  notePeer(m, up.id, *conn);
  ReadingBoard::Enrollment readings = enrollStreamReadings(m, up.id, up.download, up.upload, conn);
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
  readings.reset();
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
