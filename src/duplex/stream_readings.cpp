#include "duplex/stream_readings.h"

#include <boost/asio/post.hpp>

namespace zandrel::duplex {

namespace {

// On the connection's strand. One TCP_INFO read per call; a stream that
// receives also asks for its unread bytes.
void publishReading(StreamConnection& conn, ReadingCell& cell, const Clock& clock, bool receiving) {
  if (!conn.socket().is_open()) return;
  TcpReading r = readTcp(conn.socket().native_handle(), receiving);
  r.at_ns = clock.now().mono_ns;
  cell.publishReading(r);
}

}  // namespace

ReadingBoard::Enrollment enrollStreamReadings(Manager& m, const std::string& session_id,
                                              bool download, bool upload,
                                              const std::shared_ptr<StreamConnection>& conn) {
  auto cell = std::make_shared<ReadingCell>();
  const Clock* clock = &m.clock();
  publishReading(*conn, *cell, *clock, upload);
  std::weak_ptr<StreamConnection> weak = conn;
  auto refresh = [weak, cell, clock, upload, ex = conn->socket().get_executor()] {
    boost::asio::post(ex, [weak, cell, clock, upload] {
      if (auto c = weak.lock()) publishReading(*c, *cell, *clock, upload);
    });
  };
  return m.readingBoard().enroll(session_id, download, upload, cell, std::move(refresh));
}

}  // namespace zandrel::duplex
