// A stream's part in the RTT board: its figures are read on its own strand,
// where its socket is known to be open.
#pragma once

#include <memory>

#include "duplex/manager.h"
#include "duplex/stream_connection.h"
#include "duplex/tcp_rtt.h"

namespace zandrel::duplex {

// Enrolls the stream with the manager's board, publishing its figures at
// once. Call on the connection's strand; each refresh is posted there and
// reads nothing once the socket is closed. Reset the enrollment before the
// stream reports its close.
RttBoard::Enrollment enrollStreamRtt(Manager& m, const std::string& session_id, bool download,
                                     bool upload, const std::shared_ptr<StreamConnection>& conn);

}  // namespace zandrel::duplex
