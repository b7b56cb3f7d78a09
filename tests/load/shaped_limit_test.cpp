// Who limits a direction, as the server judges it from its streams' TCP
// counters, on real links: the server, a router and the client in three
// network namespaces. A 50 Mbit/s token bucket on the router is the link;
// a server held to a tenth of one core by a cgroup is the host; a client
// that reads its download a little at a time through a small receive
// buffer is the client, and so is one held to a few percent of a core that
// copies what it reads, as a browser does. On loopback, with no link at
// all, and with the CPUs saturated, the verdict is never the link. Needs
// root and the ip and tc tools (and a cpu cgroup, taskset, for those
// setups); skips with the reason otherwise. Each run is bounded: 6 s of
// load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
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
    busy_.clear();
    server_process_.reset();
    for (const std::string& dir : cgroups_) ::rmdir(dir.c_str());
  }

  // Both ways out of the router through a token bucket: the bottleneck.
  void shape(const std::string& rate) {
    for (const std::string& dev : {rs_, rc_})
      ASSERT_EQ(sh("ip netns exec " + router_->name() + " tc qdisc replace dev " + dev + " root tbf rate " + rate +
                   " burst 64kb latency 50ms"), 0);
  }

  // wrapper: argv before the server's inside its namespace (e.g. taskset).
  void startServer(const std::vector<std::string>& wrapper = {}) {
    server_process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZANDREL_BINARY},
        ChildOptions{.env = {{"APP_PORT_WEB", std::to_string(kPort)}}, .netns = server_->name(),
                     .wrapper = wrapper, .out = Output::null, .err = Output::null});
    for (int i = 0; i < 100; ++i) {
      if (request("GET", "/api/test/status").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server does not answer";
  }

  // A cpu cgroup (v1) of `quota_us` of every 100 ms of one core, removed
  // at the end; empty when none can be made here.
  std::string cpuCgroup(const std::string& tag, int quota_us) {
    const std::string dir = "/sys/fs/cgroup/cpu/zandrel-" + tag + "-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) return "";
    cgroups_.push_back(dir);
    std::ofstream(dir + "/cpu.cfs_period_us") << 100000;
    std::ofstream quota(dir + "/cpu.cfs_quota_us");
    quota << quota_us;
    quota.flush();
    return quota.good() ? dir : "";
  }

  // Holds the server to `quota_us` of every 100 ms of one core.
  bool limitServerCpu(int quota_us) {
    const std::string dir = cpuCgroup("limit", quota_us);
    if (dir.empty()) return false;
    std::ofstream procs(dir + "/cgroup.procs");
    procs << server_process_->pid();
    procs.flush();
    return procs.good();
  }

  // The last two CPUs this process may run on ("6,7"), or the one it has.
  static std::string lastTwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string out;
    int found = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu)
      if (CPU_ISSET(cpu, &set)) out = std::to_string(cpu) + (found++ ? "," + out : "");
    return out;
  }

  // A loop that keeps each of `cpus` busy, for at most 40 s, ended with the test.
  void saturate(const std::string& cpus) {
    std::stringstream list(cpus);
    for (std::string cpu; std::getline(list, cpu, ',');)
      busy_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{"timeout", "40", "taskset", "-c", cpu, "sh", "-c", "while :; do :; done"},
          ChildOptions{.out = Output::null, .err = Output::null}));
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
  //
  // How it runs: from `cgroup` when given (its CPU budget), on the server's
  // loopback instead of through the router when `loopback`, under `cpus`
  // (taskset) when given, copying what it reads when `copy`.
  struct Run {
    std::string cgroup;
    bool loopback = false;
    std::string cpus;
    bool copy = false;
  };
  json::value loadRun(const std::string& dir, int threads) { return loadRun(dir, threads, Run{"", false, "", false}); }
  json::value loadRun(const std::string& dir, int threads, const Run& how) {
    std::vector<std::string> prefix;
    if (!how.cgroup.empty())  // the shell joins it, then becomes the client
      prefix = {"sh", "-c", "echo $$ > " + how.cgroup + "/cgroup.procs && exec \"$@\"", "sh"};
    for (const std::string& a : {std::string("ip"), std::string("netns"), std::string("exec"),
                                 how.loopback ? server_->name() : client_->name()})
      prefix.push_back(a);
    if (!how.cpus.empty()) prefix.insert(prefix.end(), {"taskset", "-c", how.cpus});
    const std::string host = how.loopback ? "127.0.0.1" : kServer;
    std::vector<std::string> args = {"--url", "http://" + host + ":" + std::to_string(kPort), "--json", "--dir", dir,
                                     "--threads", std::to_string(threads), "--seconds", "6", "--congestion", "cubic"};
    if (how.copy) args.insert(args.end(), {"--read", "copy"});
    LoadProcess p(args, prefix);
    LoadResult r = p.wait(40s);
    EXPECT_EQ(r.rc, 0) << r.err;
    json::value v = json::parse(r.out);
    last_average_ = v.at("average");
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

  // The weaker direction's share of the last run's bytes, both ways.
  double lastSplit() const {
    const double down = last_average_.at("download_bytes").to_number<double>();
    const double up = last_average_.at("upload_bytes").to_number<double>();
    return down + up > 0 ? std::min(down, up) / (down + up) : 0;
  }

  json::value last_average_;  // the "average" member of the last run's summary
  std::unique_ptr<NetNamespace> server_, router_, client_;
  std::string rs_, rc_;  // the router's devices toward the server and the client
  std::vector<std::string> cgroups_;
  std::unique_ptr<ChildProcess> server_process_;
  std::vector<std::unique_ptr<ChildProcess>> busy_;  // the loops of saturate()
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

// The server held to 10 % of one core, nothing shaped: the host limits
// both directions.
TEST_F(ShapedLimit, AServerHeldToATenthOfACoreIsTheHost) {
  startServer();
  if (!limitServerCpu(10000)) GTEST_SKIP() << "cannot make a cpu cgroup here";
  json::value both = loadRun("both", 4);
  EXPECT_EQ(verdict(both, "download"), "host") << describe(both, "download");
  EXPECT_EQ(verdict(both, "upload"), "host") << describe(both, "upload");
  // With the host's CPU the limit, the two directions move about the same
  // bytes: 0.48-0.49 of them the weaker way on a quiet machine, 0.36-0.38 in
  // CI beside other tests; equal turns gave 0.30.
  std::cout << "the weaker direction's share: " << lastSplit() << "\n";
  EXPECT_GE(lastSplit(), 0.35);
}

// A client held to 5 % of one core that copies what it reads, as a browser
// does, nothing shaped: the client limits each direction. Its late ACKs
// and the drops of what arrives while it is off the CPU look like
// congestion to the host's sender, and its gaps like a queue to the host's
// receiver: both read as the link before.
TEST_F(ShapedLimit, AClientStarvedOfCpuIsTheClientEachWay) {
  startServer();
  const std::string cgroup = cpuCgroup("client", 5000);
  if (cgroup.empty()) GTEST_SKIP() << "cannot make a cpu cgroup here";
  json::value down = loadRun("dl", 4, Run{cgroup, false, "", true});
  EXPECT_EQ(verdict(down, "download"), "client") << describe(down, "download");
  json::value up = loadRun("ul", 4, Run{cgroup, false, "", true});
  EXPECT_EQ(verdict(up, "upload"), "client") << describe(up, "upload");
}

// Server and client on the server's loopback, on the same two CPUs: there
// is no link, neither with the CPUs to spare nor with a loop keeping each
// of them busy beside the two.
TEST_F(ShapedLimit, OnLoopbackItIsNeverTheLinkEvenWithTheCpusSaturated) {
  const std::string cpus = lastTwoCpus();
  if (cpus.empty() || sh("command -v taskset >/dev/null && command -v timeout >/dev/null") != 0)
    GTEST_SKIP() << "needs taskset and timeout";
  startServer({"taskset", "-c", cpus});
  for (bool saturated : {false, true}) {
    SCOPED_TRACE(saturated ? "CPUs saturated" : "CPUs to spare");
    if (saturated) saturate(cpus);
    json::value both = loadRun("both", 4, Run{"", true, cpus, true});
    for (const char* dir : {"download", "upload"}) {
      EXPECT_NE(verdict(both, dir), "") << dir << " has a verdict";
      EXPECT_NE(verdict(both, dir), "link") << describe(both, dir);
    }
  }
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
