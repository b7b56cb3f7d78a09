// The probe object, the echo socket and the series endpoint of the real
// server, over real loopback sockets; the echo socket also against an
// independent WebSocket client (npm's "ws"), and the host-side RTT and the
// series during a real test run by the built zandrel-load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/load_process.h"
#include "support/emulation.h"
#include "support/node_peer.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

std::string get(int port, const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// True when the peer closes the connection within `wait` (recv gives 0).
bool peerCloses(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(ProbeEndpoint, OneByteNeverCachedAndANewConnectionWhenAsked) {
  ServerProcess server;
  const int port = server.port();

  // Kept alive without close=1: a second probe on the same connection.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, get(port, "/api/probe"));
    Reply r = parseReply(readReply(fd));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Length"), "1");
    EXPECT_NE(r.header("Connection"), "close");
  }
  EXPECT_FALSE(peerCloses(fd, std::chrono::milliseconds(300)));
  // HEAD: the headers alone; the next reply follows them at once.
  sendAll(fd, get(port, "/api/probe", "HEAD"));
  std::string head = readReply(fd, std::chrono::seconds(5), true);
  EXPECT_EQ(parseReply(head).status, 200);
  EXPECT_EQ(parseReply(head).header("Content-Length"), "1");
  sendAll(fd, get(port, "/api/probe"));
  std::string rest = head.substr(head.find("\r\n\r\n") + 4) + readReply(fd);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << "a HEAD reply carried a body: " << rest;
  ::close(fd);

  // close=1: "Connection: close", and the host ends the connection.
  fd = connectLoopback(port);
  sendAll(fd, get(port, "/api/probe?close=1"));
  Reply r = parseReply(readReply(fd));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(peerCloses(fd, std::chrono::seconds(2)));
  ::close(fd);

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Reply refused = server.request(method, "/api/probe");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "method not allowed\n") << method;
  }
}

TEST(ProbeEndpoint, SeriesRefusalsAndTheLogLeavesThePolledPathsOut) {
  ServerProcess server;
  Reply r = server.request("GET", "/api/test/series");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"session not found\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(server.request("GET", "/api/test/series?id=abc").status, 404);
  EXPECT_EQ(server.request("HEAD", "/api/test/series").status, 405);
  EXPECT_EQ(server.request("POST", "/api/test/series").status, 405);

  // The echo path refuses what is no WebSocket upgrade, as the stream path does.
  r = server.request("GET", "/api/echo");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Sec-Websocket-Version"), "13");
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  EXPECT_EQ(server.request("GET", "/api/echo", "", upgrade + "Origin: http://elsewhere:1\r\n").status, 403);
  int fd = connectLoopback(server.port());
  sendAll(fd, "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "\r\n");
  EXPECT_EQ(parseReply(readReply(fd)).status, 101);
  ::close(fd);

  server.request("GET", "/api/probe");
  server.request("GET", "/api/probe/");  // not the probe: a 404, logged
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::istringstream log(server.stdoutText());
  std::vector<std::string> paths;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^\[[A-Z]+\] (\S+) )"))) paths.push_back(m[1]);
  }
  EXPECT_EQ(paths, std::vector<std::string>{"/api/probe/"});
}

TEST(ProbeEndpoint, AnUndecodableSeriesIdIsNoSessionNotTheCurrentOne) {
  ServerProcess server;
  Reply started = server.request("POST", "/api/test/start", "{\"threads\":1}");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(server.request("GET", "/api/test/series").status, 200);
  EXPECT_EQ(server.request("GET", "/api/test/series?id=").status, 200);
  for (const char* query : {"?id=%", "?id=a;b", "?id=%zz", "?i%64=%4"}) {
    Reply bad = server.request("GET", std::string("/api/test/series") + query);
    EXPECT_EQ(bad.status, 404) << query;
    EXPECT_EQ(bad.body, "{\"error\":\"session not found\"}\n") << query;
  }
}

TEST(EchoPeer, WsPackageClientGetsEveryMessageBackAndTheBounds) {
  ServerProcess server;
  PeerRun peer = runNodePeer("probe_peer.mjs", server.port(), 60);
  EXPECT_EQ(peer.status, 0) << peer.output;
  std::printf("%s", peer.output.c_str());
}

std::optional<double> member(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9.e+]+)"))) return std::nullopt;
  return std::stod(m[1]);
}

std::vector<std::int64_t> array(const std::string& json, const std::string& key) {
  std::vector<std::int64_t> out;
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\[([^\\]]*)\\]"))) return out;
  std::istringstream in(m[1].str());
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoll(item));
  return out;
}

TEST(HostRtt, StatusAndSeriesDuringARealLoopbackRun) {
  ZANDREL_SKIP_IF_EMULATED("qemu-user hands back only an int of TCP_INFO");
  if (!std::filesystem::exists(loadBinary())) GTEST_SKIP() << "needs " << loadBinary();
  ServerProcess server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  // A session without streams yet has none of the members.
  Reply started = server.request("POST", "/api/test/start", "{\"threads\":8}");
  ASSERT_EQ(started.status, 200);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(started.body, id, std::regex(R"re("id":"([0-9a-f]+)")re")));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few monitor ticks
  std::string status = server.request("GET", "/api/test/status").body;
  EXPECT_EQ(status.find("rtt_"), std::string::npos) << status;

  LoadProcess load({"--url", url, "--join", "--seconds", "3"});
  // Under load on both ways: every member, after the existing ones.
  std::string loaded;
  for (int i = 0; i < 40 && loaded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = server.request("GET", "/api/test/status").body;
    if (member(status, "elapsed_seconds").value_or(0) >= 1.5 && member(status, "rtt_upload_ms"))
      loaded = status;
  }
  ASSERT_FALSE(loaded.empty()) << status;
  EXPECT_GT(loaded.find("\"rtt_download_ms\""), loaded.find("\"events\""));
  const double down = member(loaded, "rtt_download_ms").value_or(-1);
  const double up = member(loaded, "rtt_upload_ms").value_or(-1);
  const double idle = member(loaded, "rtt_idle_ms").value_or(-1);
  // On loopback both can be under 0.05 ms and read 0: the sender's smoothed
  // RTT (seen at 25 Gbit/s each way on two CPUs), and the receive side's
  // estimate, the least time a window took to arrive, with the client's
  // writes bunched (seen with 73 Gbit/s down against 5 up).
  EXPECT_GE(down, 0) << loaded;
  EXPECT_GE(up, 0) << loaded;
  EXPECT_GE(idle, 0) << loaded;
  EXPECT_LE(idle, std::max(down, up)) << loaded;
  std::printf("host rtt on loopback, 8 full-duplex streams: download %.1f ms, upload %.1f ms, idle %.1f ms\n",
              down, up, idle);

  LoadResult result = load.wait(std::chrono::seconds(20));
  ASSERT_EQ(result.rc, 0) << result.out << result.err;
  // The streams are gone: a whole second and a tick later every byte lies in
  // a complete second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(server.request("POST", "/api/test/stop?id=" + id[1].str()).status, 200);

  // After the stop: the members stay; the series has each whole second.
  const std::string stopped = server.request("GET", "/api/test/status").body;
  EXPECT_NE(stopped.find("\"state\":\"stopped\""), std::string::npos);
  EXPECT_TRUE(member(stopped, "rtt_download_ms") && member(stopped, "rtt_upload_ms") &&
              member(stopped, "rtt_idle_ms"))
      << stopped;
  Reply series = server.request("GET", "/api/test/series");
  ASSERT_EQ(series.status, 200) << series.body;
  EXPECT_EQ(series.header("Content-Type"), "application/json");
  const std::string& s = series.body;
  EXPECT_NE(s.find("\"state\":\"stopped\",\"threads\":8,"), std::string::npos) << s.substr(0, 200);
  EXPECT_NE(s.find("\"interval_seconds\":1,"), std::string::npos);
  const double elapsed = member(stopped, "elapsed_seconds").value_or(0);
  const auto dl = array(s, "download_bytes"), ul = array(s, "upload_bytes");
  ASSERT_EQ(dl.size(), static_cast<std::size_t>(elapsed)) << s.substr(0, 400);
  ASSERT_EQ(ul.size(), dl.size());
  std::int64_t dl_sum = 0, ul_sum = 0;
  int with_traffic = 0;
  for (std::size_t i = 0; i < dl.size(); ++i) {
    dl_sum += dl[i];
    ul_sum += ul[i];
    if (dl[i] > 0 && ul[i] > 0) ++with_traffic;
  }
  EXPECT_GE(with_traffic, 2) << s.substr(0, 400);
  // Every byte of the run lies in a complete second: the series holds the totals.
  EXPECT_EQ(dl_sum, static_cast<std::int64_t>(member(stopped, "download_bytes").value_or(0)));
  EXPECT_EQ(ul_sum, static_cast<std::int64_t>(member(stopped, "upload_bytes").value_or(0)));
}

}  // namespace
}  // namespace zandrel::testing
