// The handler of "/api/probe": a one-byte object that a latency prober
// fetches, on a new connection each time when it asks for close=1.
#pragma once

#include "http/http_types.h"

namespace zandrel::server {

// GET and HEAD: 200, one byte of "application/octet-stream", never cached.
// With the query close=1 the reply carries "Connection: close" and the
// connection ends after it. Other methods: 405 "method not allowed".
http::Response handleProbe(const http::Request& req);

}  // namespace zandrel::server
