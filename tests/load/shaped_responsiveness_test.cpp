// Latency under load on a real bottleneck: client and server in network
// namespaces joined through a router namespace whose egress, both ways, is
// a tbf at 50 Mbit/s with a deep (500 ms) or a shallow (10 ms) queue. The
// client's streams run CUBIC, which fills a queue (BBR would keep it
// nearly empty). zandrel-load's responsiveness must tell the two queues
// apart as the queues are, and agree with ping through the same
// bottleneck in the same run and with the host's own TCP RTT. Needs root
// and the ip, tc and ping tools; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_process.h"
#include "measure_alone.h"
#include "support/child_process.h"
#include "support/emulation.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kIdleSeconds = 2;
constexpr int kLoadSeconds = 6;

// The round-trip times in ms of ping's output, in order.
std::vector<double> pingTimes(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find("time=");
    if (at != std::string::npos) out.push_back(std::strtod(line.c_str() + at + 5, nullptr));
  }
  return out;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What one run under one queue gave.
struct Figures {
  double rpm = 0;
  double loaded_median = 0;
  double idle = 0;
  double host_rtt = 0;  // the host's rtt_download_ms in the final status
  double ping_median = 0;
  std::uint64_t foreign = 0, self = 0;
  std::size_t pings = 0;
};

class ShapedResponsiveness : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "latency under load is measured in the release build only";
#endif
    ZANDREL_SKIP_IF_EMULATED("the emulated server's CPU, not the link, would set the pace");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (sh("command -v ip && command -v tc && command -v ping") != 0)
      GTEST_SKIP() << "needs the ip, tc and ping tools";
    const std::string tag = std::to_string(::getpid());
    client_ = "zc" + tag + "c";
    router_ = "zc" + tag + "m";
    server_ = "zc" + tag + "s";
    if (sh("ip netns add " + client_) != 0) GTEST_SKIP() << "cannot make network namespaces here";
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + router_), 0);
    ASSERT_EQ(sh("ip netns add " + server_), 0);
    // client zcc0 10.231.1.2 -- zcc1 router zcs1 -- zcs0 10.231.2.2 server
    ASSERT_EQ(sh("ip link add zcc0 netns " + client_ + " type veth peer name zcc1 netns " + router_), 0);
    ASSERT_EQ(sh("ip link add zcs0 netns " + server_ + " type veth peer name zcs1 netns " + router_), 0);
    for (const std::string& cmd :
         {"ip -n " + client_ + " addr add 10.231.1.2/24 dev zcc0", "ip -n " + router_ + " addr add 10.231.1.1/24 dev zcc1",
          "ip -n " + server_ + " addr add 10.231.2.2/24 dev zcs0", "ip -n " + router_ + " addr add 10.231.2.1/24 dev zcs1",
          "ip -n " + client_ + " link set zcc0 up", "ip -n " + router_ + " link set zcc1 up",
          "ip -n " + router_ + " link set zcs1 up", "ip -n " + server_ + " link set zcs0 up",
          "ip -n " + client_ + " link set lo up", "ip -n " + server_ + " link set lo up",
          "ip -n " + client_ + " route add default via 10.231.1.1",
          "ip -n " + server_ + " route add default via 10.231.2.1",
          "ip netns exec " + router_ + " sysctl -w net.ipv4.ip_forward=1"}) {
      ASSERT_EQ(sh(cmd), 0) << cmd;
    }
    // The host's sockets run the namespace's default, BBR unless this
    // kernel lets a namespace choose CUBIC (this one refuses).
    const bool cubic = sh("ip netns exec " + server_ + " sysctl -w net.ipv4.tcp_congestion_control=cubic") == 0;
    std::cout << "server namespace congestion control: " << (cubic ? "cubic" : "the default (refused cubic)") << "\n";
  }
  void TearDown() override {
    if (!made_) return;
    for (const std::string& ns : {client_, router_, server_}) sh("ip netns del " + ns);
  }

  // The router's egress both ways: 50 Mbit/s with a queue of `queue`.
  void shape(const std::string& queue) {
    for (const char* dev : {"zcc1", "zcs1"}) {
      ASSERT_EQ(sh("ip netns exec " + router_ + " tc qdisc replace dev " + dev +
                   " root tbf rate 50mbit burst 32k latency " + queue),
                0);
    }
  }

  bool reachable() {
    for (int i = 0; i < 50; ++i) {
      if (sh("ip netns exec " + client_ + " bash -c 'exec 3<>/dev/tcp/10.231.2.2/8764'") == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // One run of zandrel-load with ping beside it from the moment the
  // streams start (after the idle baseline) to their end.
  Figures measure() {
    Figures f;
    const std::string ping_file = "/tmp/zc-ping-" + std::to_string(::getpid()) + ".txt";
    std::thread ping([this, ping_file] {
      sh("sleep " + std::to_string(kIdleSeconds) + "; ip netns exec " + client_ + " ping -n -i 0.1 -w " +
         std::to_string(kLoadSeconds) + " 10.231.2.2 > " + ping_file);
    });
    LoadProcess load({"--url", "http://10.231.2.2:8764", "--json", "--congestion", "cubic", "--threads", "32",
                      "--seconds", std::to_string(kLoadSeconds), "--idle-seconds", std::to_string(kIdleSeconds)},
                     {"ip", "netns", "exec", client_, "nice", "-n", "-10"});
    LoadResult r = load.wait(60s);
    ping.join();
    std::ifstream in(ping_file);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(ping_file.c_str());
    const std::vector<double> pings = pingTimes(text.str());
    f.pings = pings.size();
    f.ping_median = medianOf(pings);

    EXPECT_EQ(r.rc, 0) << r.err;
    try {
      json::value v = json::parse(r.out);
      const auto& x = v.at("responsiveness");
      f.rpm = x.at("rpm").to_number<double>();
      f.loaded_median = x.at("loaded_ms").at("median").to_number<double>();
      f.idle = x.at("idle_ms").to_number<double>();
      f.foreign = x.at("samples").at("foreign").to_number<std::uint64_t>();
      f.self = x.at("samples").at("self").to_number<std::uint64_t>();
      f.host_rtt = v.at("server").at("rtt_download_ms").to_number<double>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no responsiveness in zandrel-load's summary (" << e.what() << "): " << r.err << r.out;
    }
    return f;
  }

  std::string client_, router_, server_;
  bool made_ = false;
};

// RPM below 300 (Poor) with the deep queue and above 1000 (Good) with the
// shallow one, at least 5 times apart; the loaded latency within 30 % of
// ping's median in the same run; the host's RTT under the deep queue of
// the size ping sees. A prober that waited for each probe would get about a dozen
// samples under the deep queue; the timer launches one every 100 ms.
TEST_F(ShapedResponsiveness, TellsADeepQueueFromAShallowOneLikePing) {
  MeasureAlone alone;
  ChildProcess server({"nice", "-n", "-10", ZANDREL_BINARY},
                      {.env = {{"APP_PORT_WEB", "8764"}}, .netns = server_});
  ASSERT_TRUE(reachable());

  struct Case {
    const char* queue;
    double queue_ms;
  };
  Figures deep, shallow;
  for (const Case& c : {Case{"500ms", 500}, Case{"10ms", 10}}) {
    SCOPED_TRACE(c.queue);
    shape(c.queue);
    Figures f = measure();
    std::printf("queue %s: RPM %.0f, idle %.2f ms, loaded median %.2f ms, ping median %.2f ms (%zu pings), "
                "host rtt_download_ms %.1f, samples foreign %llu self %llu\n",
                c.queue, f.rpm, f.idle, f.loaded_median, f.ping_median, f.pings, f.host_rtt,
                static_cast<unsigned long long>(f.foreign), static_cast<unsigned long long>(f.self));
    std::fflush(stdout);
    EXPECT_GE(f.foreign, 10u * kLoadSeconds * 3 / 4);
    EXPECT_GT(f.self, 0u);
    EXPECT_LT(f.idle, 5);  // the link is idle then
    ASSERT_GT(f.pings, 10u);
    EXPECT_NEAR(f.loaded_median / f.ping_median, 1, 0.3);
    (c.queue_ms > 100 ? deep : shallow) = f;
  }
  EXPECT_LT(deep.rpm, 300);
  EXPECT_GT(shallow.rpm, 1000);
  EXPECT_GE(shallow.rpm, 5 * deep.rpm);
  // The host's streams queue behind the full queues as ping does. How full
  // they are when the final status reads them varies (more on a busy
  // machine, and on two CPUs the host read 0.27-0.46 of ping's median), so
  // the host's RTT is held to the queue's order of size: within a quarter to
  // one and a half times ping's, and far above the shallow queue's.
  EXPECT_GT(deep.host_rtt, deep.ping_median / 4);
  EXPECT_LT(deep.host_rtt, deep.ping_median * 1.5);
  EXPECT_GT(deep.host_rtt, 5 * shallow.host_rtt);
}

}  // namespace
}  // namespace zandrel::testing
