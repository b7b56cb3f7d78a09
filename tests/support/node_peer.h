// Runs one of the independent WebSocket peers under tests/peers (node with
// npm's "ws", pinned in tests/peers/package-lock.json) against a server.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace zandrel::testing {

struct PeerRun {
  int status = -1;  // the script's exit status; -1 when npm could not install it
  std::string output;
};

// Installs the peers' packages when they are missing, then runs
// tests/peers/`script` with the server's URL for at most `seconds`
// (killed then: status -1). The output has standard error in it.
inline PeerRun runNodePeer(const std::string& script, int port, int seconds) {
  const std::string dir = std::string(ZANDREL_SOURCE_DIR) + "/tests/peers";
  const ChildOptions merged{.err = Output::merge};
  PeerRun r;
  if (!std::filesystem::exists(dir + "/node_modules/ws/package.json")) {
    ChildResult npm = runChild({"npm", "ci", "--prefix", dir, "--no-audit", "--no-fund", "--loglevel=error"},
                               merged, std::chrono::minutes(3));
    r.output = npm.out;
    if (npm.rc != 0) return r;
  }
  ChildResult node = runChild({"node", dir + "/" + script, "http://127.0.0.1:" + std::to_string(port)},
                              merged, std::chrono::seconds(seconds));
  r.status = node.rc;
  r.output = node.out;
  return r;
}

}  // namespace zandrel::testing
