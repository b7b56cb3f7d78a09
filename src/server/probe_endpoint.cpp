/*
 * Answers GET and HEAD with the single character "0"; other methods return early, without the
 * probe's headers.
 */
#include "server/probe_endpoint.h"

#include "http/reply.h"

namespace zandrel::server {

http::Response handleProbe(const http::Request& req) {
  http::Response res;
  if (req.method != "GET" && req.method != "HEAD") {
    http::writeError(res, 405, "method not allowed");
    return res;
  }
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("Cache-Control", "no-store");
  res.body = "0";
  // serializeHead skips this Connection field and writes its own from its close argument.
  if (http::queryValue(req.raw_query, "close") == "1") {
    res.headers.set("Connection", "close");
    res.close = true;
  }
  return res;
}

}  // namespace zandrel::server
