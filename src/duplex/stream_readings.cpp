#include "duplex/stream_readings.h"

#include <boost/asio/post.hpp>

#include "duplex/local_peer.h"

namespace zandrel::duplex {

namespace {

// On the connection's strand. One TCP_INFO read per call; a stream that
// receives also asks for its unread bytes.
void publishReading(StreamConnection& conn, ReadingCell& cell, const Clock& clock, bool receiving,
                    bool local_peer) {
  if (!conn.socket().is_open()) return;
  TcpReading r = readTcp(conn.socket().native_handle(), receiving);
  r.counters.local_peer = local_peer;
  r.at_ns = clock.now().mono_ns;
  cell.publishReading(r);
}

}  // namespace

ReadingBoard::Enrollment enrollStreamReadings(Manager& m, const std::string& session_id,
                                              bool download, bool upload,
                                              const std::shared_ptr<StreamConnection>& conn) {
  auto cell = std::make_shared<ReadingCell>();
  const Clock* clock = &m.clock();
  // Asked once: a connection's two ends do not move.
  const bool local = conn->socket().is_open() && socketPeerIsLocal(conn->socket().native_handle());
  publishReading(*conn, *cell, *clock, upload, local);
  std::weak_ptr<StreamConnection> weak = conn;
  auto refresh = [weak, cell, clock, upload, local, ex = conn->socket().get_executor()] {
    boost::asio::post(ex, [weak, cell, clock, upload, local] {
      if (auto c = weak.lock()) publishReading(*c, *cell, *clock, upload, local);
    });
  };
  return m.readingBoard().enroll(session_id, download, upload, cell, std::move(refresh));
}

}  // namespace zandrel::duplex
