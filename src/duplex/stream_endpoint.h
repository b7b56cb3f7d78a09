// The stream path's connection side: after the HTTP layer has accepted an
// upgrade (checkStreamRequest), runStream owns the connection until the
// stream ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "duplex/manager.h"
#include "duplex/stream_upgrade.h"

namespace zandrel::duplex {

// Time limits of a stream. Only tests change them.
struct StreamLimits {
  // An answer to a ping or close, from when the frame was read.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(1);
  // A download message still being written when the session ends.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(3);
  // A download write during which the peer acknowledges nothing while the
  // session runs.
  std::chrono::steady_clock::duration stuck_write = std::chrono::seconds(30);
  // While a download message goes out, what the peer has acknowledged is
  // reported at every multiple of this period on the steady clock, the same
  // instants for every stream: the host wakes once per period for all its
  // streams, and a rate sample of 250 ms (a multiple of it) spans the same
  // number of reports each time, off by one period's bytes (4% at 10 ms)
  // only when the sample's instant wavers across a report's. With many
  // streams writing at once the period grows to 5/2 and then 5 times this
  // (see deliveryReportPeriod): each stream's share of a sample is small
  // then, and the wake-ups stay bounded.
  std::chrono::steady_clock::duration delivery_report = std::chrono::milliseconds(10);
};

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
