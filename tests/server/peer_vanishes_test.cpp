// Regression: a peer that resets its connection in the middle of a 4 MiB
// download message must end that stream only, never the process (SIGPIPE).
#include <gtest/gtest.h>

#include <regex>

#include "support/server_process.h"

namespace zandrel::testing {
namespace {

TEST(PeerVanishes, ResetMidMessageEndsTheStreamNotTheServer) {
  ServerProcess server;
  Reply start = server.request("POST", "/api/test/start", R"({"threads":8})");
  ASSERT_EQ(start.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex("\"id\":\"([0-9a-f]+)\"")));
  std::string id = m[1];

  for (int i = 0; i < 16; ++i) {
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /api/test/stream?id=" + id + "&dir=" + (i % 2 ? "dl" : "both") +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Take the answer and part of the first message, then reset.
    std::string got;
    char buf[65536];
    while (got.size() < 200000) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // Every stream ends and the server keeps serving.
  bool drained = false;
  for (int i = 0; i < 100 && !drained; ++i) {
    Reply status = server.request("GET", "/api/test/status");
    ASSERT_EQ(status.status, 200) << "server gone: " << server.stderrText();
    drained = status.body.find("\"active_streams\":0,") != std::string::npos;
    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(drained);
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  EXPECT_EQ(server.request("POST", "/api/test/stop?id=" + id).status, 200);
}

}  // namespace
}  // namespace zandrel::testing
