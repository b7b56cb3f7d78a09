/*
 * Turns a request's query and headers into a stream record that is either accepted, with its
 * handshake bytes and a reserved slot, or carries a finished refusal. Each failing check returns
 * at once with accepted still false, so the steps after it do not run.
 */
#include "duplex/stream_upgrade.h"

#include "duplex/download_window.h"
#include "http/reply.h"
#include "ws/handshake.h"

namespace zandrel::duplex {

Directions streamDirections(std::string_view dir) {
  if (dir.empty() || dir == "both") return {true, true};
  if (dir == "dl") return {true, false};
  if (dir == "ul") return {false, true};
  return {};
}

StreamUpgrade checkStreamRequest(Manager& m, const http::Request& req) {
  StreamUpgrade up;
  up.id = http::queryValue(req.raw_query, "id");
  if (!m.validSession(up.id)) {
    http::writeError(up.refusal, 404, "session not found");
    return up;
  }
  Directions d = streamDirections(http::queryValue(req.raw_query, "dir"));
  up.download = d.download;
  up.upload = d.upload;
  up.push = http::queryValue(req.raw_query, "push") == "1";
  up.counts = up.upload && http::queryValue(req.raw_query, "counts") == "1";
  // A window that does not parse counts as none asked for; it does not refuse the stream.
  if (up.download) up.window = parseDownloadWindow(http::queryValue(req.raw_query, "window")).value_or(0);
  ws::UpgradeCheck check = ws::checkUpgrade(req);
  if (check.status != 0) {
    up.refusal = ws::upgradeRefusal(check.status);
    return up;
  }
  // Reserved last, so that a request refused by an earlier check never takes up a place.
  up.slot = m.reserveStream();
  if (!up.slot) {
    http::writeError(up.refusal, 503, "too many streams");
    return up;
  }
  up.accepted = true;
  up.handshake = ws::handshakeAnswer(check.accept);
  return up;
}

}  // namespace zandrel::duplex
