// The stream path's connection side: after the HTTP layer has accepted an
// upgrade (checkStreamRequest), runStream owns the connection until the
// stream ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "duplex/manager.h"
#include "duplex/stream_limits.h"
#include "duplex/stream_upgrade.h"

namespace zandrel::duplex {

// Takes over a connection whose HTTP time limits are gone. `socket`'s
// executor must be the connection's strand; every task of the stream runs
// there. Writes up.handshake, calls streamOpened, runs the download loop
// and/or the upload reader, calls streamClosed and closes the connection
// without a close frame. Download is counted as the peer's TCP acknowledges
// its payload (frame headers and control answers excluded), in steps (see
// limits.delivery_report) while a message goes out, and once more when the
// stream ends; upload is counted as it is read. Returns only when no task of the stream is left.
// m must outlive the call. Never throws: a failure of one of the stream's
// tasks is reported as one line on standard error (ReportFailure).
boost::asio::awaitable<void> runStream(Manager& m, boost::asio::ip::tcp::socket socket,
                                       StreamUpgrade up, StreamLimits limits = {});

}  // namespace zandrel::duplex
