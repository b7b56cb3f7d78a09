// An independent WebSocket implementation (npm's "ws", pinned in
// tests/peers/package-lock.json) against the real server.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/node_peer.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

TEST(StreamPeer, WsPackageClientAgreesWithTheServerToTheByte) {
  ServerProcess server;
  PeerRun peer = runNodePeer("ws_peer.mjs", server.port(), 90);
  EXPECT_EQ(peer.status, 0) << peer.output;
  std::printf("%s", peer.output.c_str());
}

}  // namespace
}  // namespace zandrel::testing
