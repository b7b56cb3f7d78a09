// A stream's part in the reading board: its TCP readings are made on its
// own strand, where its socket is known to be open.
#pragma once

#include <memory>

#include "duplex/manager.h"
#include "duplex/stream_connection.h"
#include "duplex/tcp_readings.h"

namespace zandrel::duplex {

// Enrolls the stream with the manager's board, publishing its first reading
// at once. Call on the connection's strand; each refresh is posted there and
// reads nothing once the socket is closed. Reset the enrollment before the
// stream reports its close.
ReadingBoard::Enrollment enrollStreamReadings(Manager& m, const std::string& session_id,
                                              bool download, bool upload,
                                              const std::shared_ptr<StreamConnection>& conn);

}  // namespace zandrel::duplex
