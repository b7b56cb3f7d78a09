// Serialising a reply's status line and header block.
#pragma once

#include <string>

#include "common/clock.h"
#include "http/http_types.h"

namespace zandrel::server {

const char* reasonPhrase(int status);

// "Date" value for an instant: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(const Instant& t);

// The status line and headers of res, with Content-Length (the body's size,
// also for a HEAD reply), Date, and "Connection: close" when close is set.
std::string serializeHead(const http::Response& res, bool close, bool keep_alive_1_0,
                          const Instant& now);

}  // namespace zandrel::server
