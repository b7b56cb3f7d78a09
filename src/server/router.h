// The route table: the 421 for a Host that is not one of this host's LAN
// names (before anything else), exact API paths, the console files at "/", the 301 for
// paths not in clean form, the 403 for test-control posts from a foreign
// origin (the stream endpoint's origin rule), and the request log line. No I/O here: the
// connection hands a parsed request in and writes what comes back.
#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "duplex/manager.h"
#include "duplex/stream_upgrade.h"
#include "http/http_types.h"
#include "server/echo_endpoint.h"
#include "server/web_tree.h"
#include "sysres/sampler.h"

namespace zandrel::server {

struct Routed {
  bool is_stream = false;       // the connection becomes a stream: see upgrade
  http::Response response;      // otherwise, the reply
  duplex::StreamUpgrade upgrade;
  bool is_echo = false;         // the connection becomes an echo socket: see echo
  EchoUpgrade echo;
};

// The manager, the sampler and the tree must outlive the router. Safe to
// call from any thread.
class Router {
 public:
  // allowed_hosts: further names a request's Host may carry besides
  // addresses and LAN names, normalised (http::parseHostPatterns).
  Router(duplex::Manager& manager, sysres::Sampler& sampler, FileTree tree,
         std::vector<std::string> allowed_hosts = {});

  Routed route(const http::Request& req) const;

 private:
  duplex::Manager& manager_;
  sysres::Sampler& sampler_;
  const FileTree tree_;
  const EchoSockets echo_sockets_;
  const std::vector<std::string> allowed_hosts_;
};

// The request log line ("[POST] /api/test/start 127.0.0.1:5000 1.2ms\n"), or
// empty for the paths that are not logged. The path is escaped for the log.
std::string logLine(const http::Request& req, Duration elapsed);

}  // namespace zandrel::server
