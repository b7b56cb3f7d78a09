// One HTTP/1.1 connection: its requests one after another, or, after an
// upgrade on the stream path, the stream that takes it over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/clock.h"
#include "duplex/manager.h"
#include "server/router.h"

namespace zandrel::server {

struct ConnectionLimits {
  Duration header = std::chrono::seconds(10);  // to read one request's header
  Duration idle = std::chrono::seconds(30);    // between kept-alive requests
};

// Runs on the socket's executor, which must be a strand. The router, the
// manager and the clock must outlive every connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, duplex::Manager& manager,
                                             Clock& clock, ConnectionLimits limits);

}  // namespace zandrel::server
