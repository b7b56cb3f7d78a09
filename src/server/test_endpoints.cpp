#include "server/test_endpoints.h"

#include "http/reply.h"
#include "server/start_body.h"

namespace zandrel::server {

namespace {

http::Response refuse(int status, std::string_view message) {
  http::Response res;
  http::writeError(res, status, message);
  return res;
}

http::Response snapshotReply(duplex::Manager& manager) {
  duplex::Snapshot snap = manager.snapshot();  // copied under the lock; encoded after it
  JsonWriter w;
  duplex::writeJson(w, snap);
  http::Response res;
  http::writeJSON(res, w);
  return res;
}

}  // namespace

http::Response handleStart(duplex::Manager& manager, const http::Request& req) {
  if (req.method != "POST") return refuse(405, "method not allowed");
  StartBody body = decodeStartBody(req.body, req.body_truncated);
  if (!body.ok || body.threads < 1 || body.threads > 64) {
    http::Response res = refuse(400, R"({"error":"threads must be between 1 and 64"})");
    if (body.past_ceiling) {
      res.headers.set("Connection", "close");
      res.close = true;
    }
    return res;
  }
  duplex::Session session;
  std::error_code err = manager.start(body.threads, &session);
  if (err == duplex::ErrTestAlreadyRunning) return refuse(409, R"({"error":"test already running"})");
  if (err) return refuse(400, R"({"error":"cannot start test"})");
  JsonWriter w;
  duplex::writeJson(w, session);
  http::Response res;
  http::writeJSON(res, w);
  return res;
}

http::Response handleStatus(duplex::Manager& manager, const http::Request& req) {
  if (req.method != "GET") return refuse(405, "method not allowed");
  return snapshotReply(manager);
}

http::Response handleStop(duplex::Manager& manager, const http::Request& req) {
  if (req.method != "POST") return refuse(405, "method not allowed");
  if (manager.stop(http::queryValue(req.raw_query, "id"))) {
    return refuse(404, R"({"error":"session not found"})");
  }
  return snapshotReply(manager);
}

}  // namespace zandrel::server
