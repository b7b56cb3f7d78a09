#include "server/session_endpoints.h"

#include "http/reply.h"
#include "server/start_body.h"

namespace zandrel::server {

namespace {

http::Response refuse(int status, std::string_view message) {
  http::Response res;
  http::writeError(res, status, message);
  return res;
}

// The test-control refusals carry the manager's error text as a one-member
// JSON object, yet go out in the plain-text form like every other refusal:
// the console shows a refusal's body as it comes, and zandrel-load and the
// scripts of earlier releases read these bodies as text.
http::Response refuseWith(int status, std::error_code ec) {
  return refuse(status, R"({"error":")" + ec.message() + R"("})");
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
  std::error_code invalid = body.ok ? duplex::validateThreads(body.threads)
                                    : make_error_code(duplex::Error::threads_out_of_range);
  if (invalid) {
    http::Response res = refuseWith(400, invalid);
    if (body.past_ceiling) {
      res.headers.set("Connection", "close");
      res.close = true;
    }
    return res;
  }
  duplex::Session session;
  std::error_code err = manager.start(body.threads, &session);
  if (err == duplex::ErrTestAlreadyRunning) return refuseWith(409, err);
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
  if (std::error_code err = manager.stop(http::queryValue(req.raw_query, "id"))) {
    return refuseWith(404, err);
  }
  return snapshotReply(manager);
}

}  // namespace zandrel::server
