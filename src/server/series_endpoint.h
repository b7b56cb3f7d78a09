// The handler of "/api/test/series": a session's per-interval series with
// its status record, for a page that joins or reloads during a test or
// comes back after it.
#pragma once

#include "duplex/manager.h"
#include "http/http_types.h"

namespace zandrel::server {

// GET only (405 "method not allowed" otherwise). Query "id": the session;
// without it the current one. 404 {"error":"session not found"} for an id
// that is not kept, and before the first start.
http::Response handleSeries(duplex::Manager& manager, const http::Request& req);

}  // namespace zandrel::server
