// zandrel-load and the server on a real link: two network namespaces joined
// by veth, shaped with tbf, compared with iperf3 on the same link; and a
// link that drops everything for 7 s in the middle of a test. Needs root
// and the ip, tc and iperf3 tools; skips with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "load_process.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs a shell command; its exit status (-1 when it could not run).
int sh(const std::string& cmd) {
  int status = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv in the namespace; the child is killed when this goes.
class NsProcess {
 public:
  NsProcess(const std::string& ns, std::vector<std::string> argv, const std::string& env = "") {
    std::vector<std::string> all = {"ip", "netns", "exec", ns, "env"};
    if (!env.empty()) all.push_back(env);
    all.insert(all.end(), argv.begin(), argv.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~NsProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

class ShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "rates are compared in the release build only";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (sh("command -v ip && command -v tc && command -v iperf3") != 0)
      GTEST_SKIP() << "needs the ip, tc and iperf3 tools";
    const std::string tag = std::to_string(::getpid());
    server_ns_ = "zl" + tag + "s";
    client_ns_ = "zl" + tag + "c";
    if (sh("ip netns add " + server_ns_) != 0) GTEST_SKIP() << "cannot make network namespaces here";
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + client_ns_), 0);
    ASSERT_EQ(sh("ip link add zlv0 netns " + server_ns_ + " type veth peer name zlv1 netns " + client_ns_), 0);
    ASSERT_EQ(sh(inServer("ip addr add 10.213.0.1/24 dev zlv0")), 0);
    ASSERT_EQ(sh(inClient("ip addr add 10.213.0.2/24 dev zlv1")), 0);
    for (const char* cmd : {"ip link set lo up", "ip link set zlv0 up"}) ASSERT_EQ(sh(inServer(cmd)), 0);
    for (const char* cmd : {"ip link set lo up", "ip link set zlv1 up"}) ASSERT_EQ(sh(inClient(cmd)), 0);
  }
  void TearDown() override {
    if (!made_) return;
    sh("ip netns del " + server_ns_);
    sh("ip netns del " + client_ns_);
  }

  std::string inServer(const std::string& cmd) const { return "ip netns exec " + server_ns_ + " " + cmd; }
  std::string inClient(const std::string& cmd) const { return "ip netns exec " + client_ns_ + " " + cmd; }

  // Both directions through a token bucket at `rate` ("100mbit", "1gbit").
  void shape(const std::string& rate, const std::string& burst) {
    ASSERT_EQ(sh(inServer("tc qdisc replace dev zlv0 root tbf rate " + rate + " burst " + burst +
                          " latency 20ms")), 0);
    ASSERT_EQ(sh(inClient("tc qdisc replace dev zlv1 root tbf rate " + rate + " burst " + burst +
                          " latency 20ms")), 0);
  }

  // Waits until a client in the client namespace gets through to the port.
  bool reachable(int port) {
    for (int i = 0; i < 50; ++i) {
      if (sh(inClient("bash -c 'exec 3<>/dev/tcp/10.213.0.1/" + std::to_string(port) + "'")) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // iperf3 --bidir with `streams` streams for `seconds`: {down, up} Mbps,
  // down being server to client.
  std::pair<double, double> iperf3(int streams, int seconds) {
    NsProcess srv(server_ns_, {"nice", "-n", "-10", "iperf3", "-s", "-p", "5299"});
    EXPECT_TRUE(reachable(5299));
    std::string out;
    std::string cmd = inClient("nice -n -10 iperf3 -c 10.213.0.1 -p 5299 --bidir -J -P " + std::to_string(streams) +
                               " -t " + std::to_string(seconds));
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    json::value v = json::parse(out);
    if (v.as_object().contains("error")) ADD_FAILURE() << "iperf3: " << v.at("error").as_string();
    const auto& end = v.at("end");
    double up = end.at("sum_received").at("bits_per_second").to_number<double>() / 1e6;
    double down = end.at("sum_received_bidir_reverse").at("bits_per_second").to_number<double>() / 1e6;
    return {down, up};
  }

  LoadResult zandrelLoad(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> all = {"--url", "http://10.213.0.1:8764", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    LoadProcess p(all, {"ip", "netns", "exec", client_ns_, "nice", "-n", "-10"});
    return p.wait(limit);
  }

  std::string server_ns_, client_ns_;
  bool made_ = false;
};

// The session's average each way lies within 3% of iperf3's on the same
// shaped link, at 100 Mbit/s and at 1 Gbit/s. The server counts a download
// message when its write into the socket completes, so at a stop its count
// is off from the wire by up to one 4 MiB message per stream (the one under
// way) or by what sits in the send buffer; the durations are long enough
// for that to stay well inside 3%: 1 stream for 12 s at 100 Mbit/s, 2
// streams for 5 s at 1 Gbit/s.
//
// Both tools, servers and clients, run at the same raised priority: on a
// busy machine each would otherwise measure its share of the CPU rather
// than the link.
TEST_F(ShapedLink, AveragesMatchIperf3) {
  NsProcess server(server_ns_, {"nice", "-n", "-10", ZANDREL_BINARY}, "APP_PORT_WEB=8764");
  ASSERT_TRUE(reachable(8764));
  struct Case {
    const char* rate;
    const char* burst;
    double mbps;
    int streams;
    int seconds;
  };
  for (const Case& c : {Case{"100mbit", "128kb", 100, 1, 12}, Case{"1gbit", "512kb", 1000, 2, 5}}) {
    SCOPED_TRACE(c.rate);
    shape(c.rate, c.burst);
    auto zandrel = [&]() -> std::pair<double, double> {
      LoadResult r = zandrelLoad({"--threads", std::to_string(c.streams), "--seconds", std::to_string(c.seconds)},
                                 std::chrono::seconds(c.seconds + 30));
      EXPECT_EQ(r.rc, 0) << r.err;
      json::value v = json::parse(r.out);
      return {v.at("server").at("average_download_mbps").to_number<double>(),
              v.at("server").at("average_upload_mbps").to_number<double>()};
    };
    auto [idown, iup] = iperf3(c.streams, c.seconds);
    auto [zdown, zup] = zandrel();
    std::cout << c.rate << ": iperf3 down " << idown << " up " << iup << " Mbps; zandrel down " << zdown
              << " up " << zup << " Mbps\n";
    // Each tool's best of at most two runs: on a busy machine one run of
    // either may fall short of the link for want of CPU. The tool that lies
    // more than 3% below the other runs once more.
    const bool off = std::abs(zdown / idown - 1) > 0.03 || std::abs(zup / iup - 1) > 0.03;
    if (off && zdown + zup < idown + iup) {
      auto [d, u] = zandrel();
      zdown = std::max(zdown, d);
      zup = std::max(zup, u);
      std::cout << "  zandrel again: down " << d << " up " << u << " Mbps\n";
    } else if (off) {
      auto [d, u] = iperf3(c.streams, c.seconds);
      idown = std::max(idown, d);
      iup = std::max(iup, u);
      std::cout << "  iperf3 again: down " << d << " up " << u << " Mbps\n";
    }
    EXPECT_GT(idown, c.mbps * 0.8);  // the shaping holds and iperf3 filled it
    EXPECT_LT(idown, c.mbps * 1.05);
    EXPECT_NEAR(zdown / idown, 1, 0.03);
    EXPECT_NEAR(zup / iup, 1, 0.03);
  }
}

// Every packet dropped for 7 s: the session shows a stall and its end with
// the outage, and every stream lives on to the stop.
TEST_F(ShapedLink, SevenSecondsOfTotalLossGiveAStallAndItsEnd) {
  NsProcess server(server_ns_, {ZANDREL_BINARY}, "APP_PORT_WEB=8764");
  ASSERT_TRUE(reachable(8764));
  shape("100mbit", "128kb");
  // netem where the kernel has it; otherwise both ends of the link go down,
  // which drops every packet just the same while the sockets stay.
  const bool netem = sh(inServer("tc qdisc replace dev zlv0 root netem loss 0%")) == 0;
  if (netem) shape("100mbit", "128kb");
  std::cout << "dropping with " << (netem ? "netem loss 100%" : "the link down") << "\n";

  LoadProcess client({"--url", "http://10.213.0.1:8764", "--json", "--threads", "4", "--seconds", "22"},
                     {"ip", "netns", "exec", client_ns_});
  std::this_thread::sleep_for(3s);
  if (netem) {
    ASSERT_EQ(sh(inServer("tc qdisc replace dev zlv0 root netem loss 100%")), 0);
    ASSERT_EQ(sh(inClient("tc qdisc replace dev zlv1 root netem loss 100%")), 0);
  } else {
    ASSERT_EQ(sh(inServer("ip link set zlv0 down")), 0);
    ASSERT_EQ(sh(inClient("ip link set zlv1 down")), 0);
  }
  std::this_thread::sleep_for(7s);
  if (netem) {
    shape("100mbit", "128kb");
  } else {
    ASSERT_EQ(sh(inServer("ip link set zlv0 up")), 0);
    ASSERT_EQ(sh(inClient("ip link set zlv1 up")), 0);
  }
  LoadResult r = client.wait(60s);
  EXPECT_TRUE(server.alive());
  ASSERT_EQ(r.rc, 0) << r.err << r.out;
  json::value v = json::parse(r.out);
  EXPECT_EQ(v.at("streams_opened").as_int64(), 4);
  EXPECT_EQ(v.at("server").at("active_streams").as_int64(), 4);  // at the stop
  const json::array& events = v.at("events").as_array();
  std::int64_t stalled = -1, resumed = -1, outage = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& type = events[i].at("type").as_string();
    if (type == "stalled" && stalled < 0) stalled = static_cast<std::int64_t>(i);
    if (type == "flow_resumed" && resumed < 0) {
      resumed = static_cast<std::int64_t>(i);
      outage = events[i].at("outage_ms").as_int64();
    }
  }
  ASSERT_GE(stalled, 0) << r.out;
  ASSERT_GT(resumed, stalled) << r.out;
  std::cout << "outage " << outage << " ms\n";
  EXPECT_GE(outage, 7000);
  EXPECT_LT(outage, 7000 + 12000);  // TCP's back-off, not a lost stream
  EXPECT_EQ(v.at("server").at("upload_bytes").as_int64(), v.at("local").at("upload_bytes").as_int64());
}

}  // namespace
}  // namespace zandrel::testing
