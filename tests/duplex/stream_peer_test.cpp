// An independent WebSocket implementation (npm's "ws", pinned in
// tests/peers/package-lock.json) against the real server.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "support/server_process.h"

namespace zandrel::testing {
namespace {

// Runs a shell command; returns its exit status and output.
int runCommand(const std::string& cmd, std::string& output) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StreamPeer, WsPackageClientAgreesWithTheServerToTheByte) {
  const std::string dir = std::string(ZANDREL_SOURCE_DIR) + "/tests/peers";
  std::string out;
  if (!std::filesystem::exists(dir + "/node_modules/ws/package.json")) {
    ASSERT_EQ(runCommand("npm ci --prefix '" + dir + "' --no-audit --no-fund --loglevel=error", out), 0)
        << out;
  }
  ServerProcess server;
  out.clear();
  int status = runCommand("timeout -k 5 90 node '" + dir + "/ws_peer.mjs' http://127.0.0.1:" +
                              std::to_string(server.port()),
                          out);
  EXPECT_EQ(status, 0) << out;
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace zandrel::testing
