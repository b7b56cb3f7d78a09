/*
 * Joins a connection to the RTT board through a cell both share: the first figures are stored
 * before enrolling, and later ones come when the board calls the refresh, which posts a new read
 * to the socket's executor.
 */
#include "duplex/stream_rtt.h"

#include <boost/asio/post.hpp>

namespace zandrel::duplex {

namespace {

// On the connection's strand.
void publishRtt(StreamConnection& conn, RttCell& cell) {
  if (conn.socket().is_open()) cell.publish(readTcpRtt(conn.socket().native_handle()));
}

}  // namespace

RttBoard::Enrollment enrollStreamRtt(Manager& m, const std::string& session_id, bool download,
                                     bool upload, const std::shared_ptr<StreamConnection>& conn) {
  auto cell = std::make_shared<RttCell>();
  publishRtt(*conn, *cell);
  // Held weakly so that the board's copy of the refresh does not keep the connection alive; a
  // posted read that finds it gone does nothing.
  std::weak_ptr<StreamConnection> weak = conn;
  auto refresh = [weak, cell, ex = conn->socket().get_executor()] {
    boost::asio::post(ex, [weak, cell] {
      if (auto c = weak.lock()) publishRtt(*c, *cell);
    });
  };
  return m.rttBoard().enroll(session_id, download, upload, cell, std::move(refresh));
}

}  // namespace zandrel::duplex
