// One HTTP/1.1 connection: its requests one after another, or, after an
// upgrade on the stream path, the stream that takes it over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cfg/limits.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "duplex/manager.h"
#include "server/connection_table.h"
#include "server/router.h"

namespace zandrel::server {

struct ConnectionLimits {
  Duration header = limits::kHttpHeaderTime;           // to read one request's header
  Duration idle = limits::kHttpIdleTime;               // between kept-alive requests
  Duration body = limits::kHttpBodyTime;               // to read a body, and to drain one
  Duration write_stall = limits::kHttpWriteStallTime;  // a reply write without progress
};

// Runs on the socket's executor, which must be a strand. The router, the
// manager and the clock must outlive every connection. The slot is held
// while the connection speaks HTTP and released at an upgrade; it is marked
// busy from a request's first byte until its reply is out and its body
// drained, idle otherwise, and a displacement ends the connection while it
// is idle. A stream is served on a new strand of `stream_home` when one is
// given, on the connection's strand otherwise.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, duplex::Manager& manager,
                                             Clock& clock, ConnectionLimits limits,
                                             ConnectionSlot slot = {},
                                             boost::asio::any_io_executor stream_home = {});

// Answers a connection that found no place: 503 "server busy" in
// the plain-text form, then closes it within `linger`; the slot (from
// acquireRefusal, or empty) is held until then. The clock must outlive it.
boost::asio::awaitable<void> refuseBusy(boost::asio::ip::tcp::socket socket, Clock& clock,
                                        Duration linger, ConnectionSlot slot = {});

}  // namespace zandrel::server
