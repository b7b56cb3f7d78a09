#include "server/router.h"

#include "http/reply.h"
#include "server/duration_format.h"
#include "server/line_log.h"
#include "server/path_clean.h"
#include "server/ping_endpoint.h"
#include "server/probe_endpoint.h"
#include "server/series_endpoint.h"
#include "server/static_files.h"
#include "server/system_endpoint.h"
#include "server/test_endpoints.h"
#include "ws/handshake.h"

namespace zandrel::server {

namespace {

http::Response cleanRedirect(const std::string& clean, const http::Request& req) {
  http::Response res;
  std::string location = clean;
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.headers.set("Location", location);
  res.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

// The test-control posts obey the stream's origin rule, so that no other
// site's page can start or stop a test from a visitor's browser.
bool isTestControl(const std::string& path) {
  return path == "/api/test/start" || path == "/api/test/stop";
}

}  // namespace

Router::Router(duplex::Manager& manager, sysres::Sampler& sampler, FileTree tree)
    : manager_(manager), sampler_(sampler), tree_(std::move(tree)) {}

Routed Router::route(const http::Request& req) const {
  Routed out;
  std::string clean = cleanRequestPath(req.path);
  if (clean != req.path) {
    out.response = cleanRedirect(clean, req);
    return out;
  }
  const std::string& p = req.path;
  if (isTestControl(p) && !ws::originAllowed(req)) {
    http::writeError(out.response, 403, R"({"error":"origin not allowed"})");
  } else if (p == "/api/ping") {
    out.response = handlePing(req);
  } else if (p == "/api/system") {
    out.response = handleSystem(sampler_, req);
  } else if (p == "/api/test/start") {
    out.response = handleStart(manager_, req);
  } else if (p == "/api/test/status") {
    out.response = handleStatus(manager_, req);
  } else if (p == "/api/test/stream") {
    out.upgrade = duplex::checkStreamRequest(manager_, req);
    if (out.upgrade.accepted) {
      out.is_stream = true;
    } else {
      out.response = std::move(out.upgrade.refusal);
    }
  } else if (p == "/api/test/stop") {
    out.response = handleStop(manager_, req);
  } else if (p == "/api/test/series") {
    out.response = handleSeries(manager_, req);
  } else if (p == "/api/probe") {
    out.response = handleProbe(req);
  } else if (p == "/api/echo") {
    out.echo = checkEchoRequest(echo_sockets_, req);
    if (out.echo.accepted) {
      out.is_echo = true;
    } else {
      out.response = std::move(out.echo.refusal);
    }
  } else {
    out.response = serveStatic(tree_, req);
  }
  return out;
}

std::string logLine(const http::Request& req, Duration elapsed) {
  const std::string& p = req.path;
  // Polled, streamed or probed many times a second: no line.
  if (p == "/api/test/status" || p == "/api/system" || p == "/api/test/stream" ||
      p == "/api/test/series" || p == "/api/probe" || p == "/api/echo")
    return {};
  return "[" + req.method + "] " + escapeForLog(p) + " " + req.peer + " " +
         formatDuration(elapsed) + "\n";
}

}  // namespace zandrel::server
