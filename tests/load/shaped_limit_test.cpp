// Who limits a direction, as the server judges it from its streams' TCP
// counters, on real links: the server, a router and the client in three
// network namespaces. A 50 Mbit/s token bucket on the router is the link;
// a server held to a tenth of one core by a cgroup is the host; a client
// that reads its download a little at a time through a small receive
// buffer is the client. Needs root and the ip and tc tools; skips with the
// reason otherwise. Each run is bounded: 6 s of load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "load_process.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/netns.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kServer = "10.214.1.1";
constexpr int kPort = 8764;

// The verdict and shares of one direction, as text for the failure message.
std::string describe(const json::value& limited_by, const char* dir) {
  if (!limited_by.is_object() || !limited_by.as_object().contains(dir)) return "(none)";
  return json::serialize(limited_by.at(dir));
}

std::string verdict(const json::value& limited_by, const char* dir) {
  if (!limited_by.is_object() || !limited_by.as_object().contains(dir)) return "";
  return std::string(limited_by.at(dir).at("verdict").as_string());
}

class ShapedLimit : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "judged in the release build only";
#endif
    ZANDREL_SKIP_IF_EMULATED("the emulated server's CPU, not the case under test, limits it");
    std::string why;
    if (sh("command -v ip >/dev/null && command -v tc >/dev/null") != 0) GTEST_SKIP() << "needs the ip and tc tools";
    server_ = NetNamespace::create("lims", why);
    if (!server_) GTEST_SKIP() << why;
    router_ = NetNamespace::create("limr", why);
    client_ = NetNamespace::create("limc", why);
    ASSERT_TRUE(router_ && client_) << why;
    const std::string tag = std::to_string(::getpid() % 100000);
    rs_ = "lrs" + tag;
    rc_ = "lrc" + tag;
    ASSERT_EQ(sh("ip link add " + rs_ + " netns " + router_->name() + " type veth peer name ls" + tag + " netns " +
                 server_->name()), 0);
    ASSERT_EQ(sh("ip link add " + rc_ + " netns " + router_->name() + " type veth peer name lc" + tag + " netns " +
                 client_->name()), 0);
    for (const std::string& cmd : {"addr add 10.214.1.1/24 dev ls" + tag, "link set ls" + tag + " up",
                                   std::string("route add default via 10.214.1.2")})
      ASSERT_TRUE(server_->ip(cmd)) << cmd;
    for (const std::string& cmd : {"addr add 10.214.2.1/24 dev lc" + tag, "link set lc" + tag + " up",
                                   std::string("route add default via 10.214.2.2")})
      ASSERT_TRUE(client_->ip(cmd)) << cmd;
    for (const std::string& cmd : {"addr add 10.214.1.2/24 dev " + rs_, "addr add 10.214.2.2/24 dev " + rc_,
                                   "link set " + rs_ + " up", "link set " + rc_ + " up"})
      ASSERT_TRUE(router_->ip(cmd)) << cmd;
    ASSERT_EQ(sh("ip netns exec " + router_->name() + " sysctl -q -w net.ipv4.ip_forward=1"), 0);
  }

  void TearDown() override {
    server_process_.reset();
    if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
  }

  // Both ways out of the router through a token bucket: the bottleneck.
  void shape(const std::string& rate) {
    for (const std::string& dev : {rs_, rc_})
      ASSERT_EQ(sh("ip netns exec " + router_->name() + " tc qdisc replace dev " + dev + " root tbf rate " + rate +
                   " burst 64kb latency 50ms"), 0);
  }

  void startServer() {
    server_process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZANDREL_BINARY},
        ChildOptions{.env = {{"APP_PORT_WEB", std::to_string(kPort)}}, .netns = server_->name(),
                     .out = Output::null, .err = Output::null});
    for (int i = 0; i < 100; ++i) {
      if (request("GET", "/api/test/status").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server does not answer";
  }

  // Holds the server to `quota_us` of every 100 ms of one core (cgroup v1).
  bool limitServerCpu(int quota_us) {
    const std::string dir = "/sys/fs/cgroup/cpu/zandrel-limit-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    cgroup_ = dir;
    std::ofstream(dir + "/cpu.cfs_period_us") << 100000;
    std::ofstream(dir + "/cpu.cfs_quota_us") << quota_us;
    std::ofstream procs(dir + "/cgroup.procs");
    procs << server_process_->pid();
    procs.flush();
    return procs.good();
  }

  // An API request over loopback inside the server's namespace.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "") {
    return requestInside(*server_, kPort, method, target, body);
  }

  // zandrel-load from the client's namespace: its "server" member's limited_by.
  // Its streams use CUBIC, as most clients' do, so that its upload fills the
  // bottleneck's queue: the kernel's default here, BBR, keeps that queue
  // nearly empty, and an upload without a queue cannot be told from a client
  // that sends less than the link carries (docs/figures.md).
  json::value loadRun(const std::string& dir, int threads) {
    LoadProcess p({"--url", "http://" + std::string(kServer) + ":" + std::to_string(kPort), "--json", "--dir", dir,
                   "--threads", std::to_string(threads), "--seconds", "6", "--congestion", "cubic"},
                  {"ip", "netns", "exec", client_->name()});
    LoadResult r = p.wait(40s);
    EXPECT_EQ(r.rc, 0) << r.err;
    json::value v = json::parse(r.out);
    const json::object& server = v.at("server").as_object();
    std::cout << dir << ": " << (server.contains("limited_by") ? json::serialize(server.at("limited_by")) : "-")
              << "\n";
    return server.contains("limited_by") ? server.at("limited_by") : json::value();
  }

  // A download stream of session `id` from the client's namespace that
  // reads through a 16 KiB receive buffer, 4 KiB every 5 ms, for `run`.
  void slowReader(const std::string& id, std::chrono::milliseconds run) {
    int fd = -1;
    client_->inside([&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 16384;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kServer, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    ASSERT_GE(fd, 0);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sendAll(fd, "GET /api/test/stream?id=" + id + "&dir=dl HTTP/1.1\r\nHost: " + kServer +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buf, 1, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    const auto end = std::chrono::steady_clock::now() + run;
    while (std::chrono::steady_clock::now() < end) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  }

  std::unique_ptr<NetNamespace> server_, router_, client_;
  std::string rs_, rc_;  // the router's devices toward the server and the client
  std::string cgroup_;
  std::unique_ptr<ChildProcess> server_process_;
};

// A 50 Mbit/s bottleneck each way: the link limits both directions.
TEST_F(ShapedLimit, A50MbitBottleneckIsTheLinkBothWays) {
  shape("50mbit");
  startServer();
  json::value down = loadRun("dl", 4);
  EXPECT_EQ(verdict(down, "download"), "link") << describe(down, "download");
  EXPECT_FALSE(down.is_object() && down.as_object().contains("upload")) << "a direction not tested is absent";
  json::value up = loadRun("ul", 4);
  EXPECT_EQ(verdict(up, "upload"), "link") << describe(up, "upload");
}

// The server held to 10 % of one core, nothing shaped: the host limits the
// download. The upload's verdict is printed, not held: see docs/figures.md.
TEST_F(ShapedLimit, AServerHeldToATenthOfACoreIsTheHost) {
  startServer();
  if (!limitServerCpu(10000)) GTEST_SKIP() << "cannot make a cpu cgroup here";
  json::value both = loadRun("both", 4);
  EXPECT_EQ(verdict(both, "download"), "host") << describe(both, "download");
  std::cout << "upload with the host's CPU held: " << describe(both, "upload") << "\n";
}

// A client that reads slowly through a small window: the client limits the
// download.
TEST_F(ShapedLimit, ASlowReaderIsTheClient) {
  startServer();
  std::smatch m;
  const std::string body = request("POST", "/api/test/start", "{\"threads\":1}").body;
  const std::string id = std::regex_search(body, m, std::regex("\"id\":\"([0-9a-f]+)\"")) ? std::string(m[1]) : "";
  ASSERT_FALSE(id.empty()) << body;
  slowReader(id, 5s);
  const std::string status = request("GET", "/api/test/status").body;
  request("POST", "/api/test/stop?id=" + id);
  json::value v = json::parse(status);
  json::value limited = v.as_object().contains("limited_by") ? v.at("limited_by") : json::value();
  std::cout << "slow reader: " << status.substr(status.find("\"limited_by\"") == std::string::npos
                                                    ? status.size()
                                                    : status.find("\"limited_by\""))
            << "\n";
  EXPECT_EQ(verdict(limited, "download"), "client") << describe(limited, "download");
}

}  // namespace
}  // namespace zandrel::testing
