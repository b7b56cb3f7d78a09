#include "server/router.h"

#include "cfg/config.h"
#include "http/host_name.h"
#include "http/reply.h"
#include "server/duration_format.h"
#include "server/line_log.h"
#include "server/link_endpoint.h"
#include "server/path_clean.h"
#include "server/ping_endpoint.h"
#include "server/probe_endpoint.h"
#include "server/series_endpoint.h"
#include "server/static_files.h"
#include "server/system_endpoint.h"
#include "server/session_endpoints.h"
#include "ws/handshake.h"

namespace zandrel::server {

namespace {

// Text for an HTML attribute or element: the five characters that could
// end either, as character references.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response cleanRedirect(const std::string& clean, const http::Request& req) {
  http::Response res;
  std::string location = clean;
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.headers.set("Location", location);
  res.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

// The test-control posts obey the stream's origin rule, so that no other
// site's page can start or stop a test from a visitor's browser.
bool isTestControl(const std::string& path) {
  return path == "/api/test/start" || path == "/api/test/stop";
}

// The refusal of a Host name this server does not answer to. The name is
// repeated only when it is a valid one (the reply is plain text all the same).
http::Response foreignHost(const std::string& host_header) {
  http::HostName h = http::parseHostHeader(host_header);
  std::string name = h.kind == http::HostName::Kind::name ? "\"" + h.host + "\"" : "in this Host header";
  http::Response res;
  http::writeError(res, 421,
                   "host name " + name +
                       " not allowed: this server answers to its addresses, localhost, "
                       "single-label names and names under .lan, .local, .home.arpa and "
                       ".internal; to reach it by another name, add the name to " +
                       std::string(cfg::kAllowedHostsVariable) +
                       " (comma-separated; a leading dot allows every name under it)");
  return res;
}

}  // namespace

Router::Router(duplex::Manager& manager, sysres::Sampler& sampler, FileTree tree,
               std::vector<std::string> allowed_hosts)
    : manager_(manager),
      sampler_(sampler),
      tree_(std::move(tree)),
      allowed_hosts_(std::move(allowed_hosts)) {}

Routed Router::route(const http::Request& req) const {
  Routed out;
  // A page whose name a rebinding DNS server points at this host carries
  // its own name here, and its Origin matches it: refused before anything
  // acts or reads.
  if (std::string host = req.headers.get("Host"); !http::hostAllowed(host, allowed_hosts_)) {
    out.response = foreignHost(host);
    return out;
  }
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
  } else if (p == "/api/link") {
    out.response = handleLink(req);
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
