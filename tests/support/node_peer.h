// Runs one of the independent WebSocket peers under tests/peers (node with
// npm's "ws", pinned in tests/peers/package-lock.json) against a server.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace zandrel::testing {

// Runs a shell command; returns its exit status (-1 when it did not exit)
// and appends its output, standard error included.
inline int runCommand(const std::string& cmd, std::string& output) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PeerRun {
  int status = -1;  // the script's exit status; -1 when npm could not install it
  std::string output;
};

// Installs the peers' packages when they are missing, then runs
// tests/peers/`script` with the server's URL for at most `seconds`.
inline PeerRun runNodePeer(const std::string& script, int port, int seconds) {
  const std::string dir = std::string(ZANDREL_SOURCE_DIR) + "/tests/peers";
  PeerRun r;
  if (!std::filesystem::exists(dir + "/node_modules/ws/package.json") &&
      runCommand("npm ci --prefix '" + dir + "' --no-audit --no-fund --loglevel=error", r.output) != 0)
    return r;
  r.output.clear();
  r.status = runCommand("timeout -k 5 " + std::to_string(seconds) + " node '" + dir + "/" + script +
                            "' http://127.0.0.1:" + std::to_string(port),
                        r.output);
  return r;
}

}  // namespace zandrel::testing
