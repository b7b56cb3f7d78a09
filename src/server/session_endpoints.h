// The three endpoints that drive a session: start, status and stop.
#pragma once

#include "duplex/manager.h"
#include "http/http_types.h"

namespace zandrel::server {

http::Response handleStart(duplex::Manager& manager, const http::Request& req);
http::Response handleStatus(duplex::Manager& manager, const http::Request& req);
http::Response handleStop(duplex::Manager& manager, const http::Request& req);

}  // namespace zandrel::server
