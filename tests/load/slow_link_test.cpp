// zandrel-load over a slow link: two network namespaces joined by veth,
// each end's egress shaped with tbf. At these rates one 4 MiB download
// message takes longer than the server's grace at the stop, so the stop
// cuts the messages under way; that is the normal end of a run. Needs root
// and the ip and tc tools; skips with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load_process.h"
#include "support/child_process.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (sh("command -v ip && command -v tc") != 0) GTEST_SKIP() << "needs the ip and tc tools";
    const std::string tag = std::to_string(::getpid());
    server_ns_ = "h2slow" + tag + "s";
    client_ns_ = "h2slow" + tag + "c";
    if (sh("ip netns add " + server_ns_) != 0)
      GTEST_SKIP() << "cannot make network namespaces here";
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + client_ns_), 0);
    ASSERT_EQ(sh("ip link add h2v0 netns " + server_ns_ + " type veth peer name h2v1 netns " +
                 client_ns_),
              0);
    ASSERT_EQ(sh("ip -n " + server_ns_ + " addr add 10.182.0.1/24 dev h2v0"), 0);
    ASSERT_EQ(sh("ip -n " + client_ns_ + " addr add 10.182.0.2/24 dev h2v1"), 0);
    for (const std::string& ns : {server_ns_, client_ns_})
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
    ASSERT_EQ(sh("ip -n " + server_ns_ + " link set h2v0 up"), 0);
    ASSERT_EQ(sh("ip -n " + client_ns_ + " link set h2v1 up"), 0);
  }
  void TearDown() override {
    if (!made_) return;
    sh("ip netns del " + server_ns_);
    sh("ip netns del " + client_ns_);
  }

  void shape(const std::string& rate) {
    for (const auto& [ns, dev] : {std::pair{server_ns_, "h2v0"}, std::pair{client_ns_, "h2v1"}})
      ASSERT_EQ(sh("ip netns exec " + ns + " tc qdisc replace dev " + dev + " root tbf rate " +
                   rate + " burst 32k latency 50ms"),
                0);
  }

  bool reachable() {
    for (int i = 0; i < 50; ++i) {
      if (sh("ip netns exec " + client_ns_ + " bash -c 'exec 3<>/dev/tcp/10.182.0.1/8764'") == 0)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  LoadResult zandrelLoad(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--url", "http://10.182.0.1:8764", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    LoadProcess p(all, {"ip", "netns", "exec", client_ns_});
    return p.wait(60s);
  }

  std::string server_ns_, client_ns_;
  bool made_ = false;
};

// Four streams share 5 or 20 Mbit/s, so a 4 MiB message takes over 6 s and
// the 3 s grace at the stop cannot finish it: the run still exits 0. Its
// summary average is the lines' and stays within the shaped rate (it used
// to add what arrived after the last line over a shorter span: 6.16 Mbit/s
// on a 5 Mbit/s link).
TEST_F(SlowLink, TheStopCutsTheMessagesUnderWayAndTheRunSucceeds) {
  ChildProcess server({ZANDREL_BINARY},
                      {.env = {{"APP_PORT_WEB", "8764"}}, .netns = server_ns_});
  ASSERT_TRUE(reachable());
  struct Case {
    const char* rate;
    double mbps;
    const char* threads;
    const char* dir;
  };
  std::int64_t cut = 0;
  for (const Case& c : {Case{"5mbit", 5, "4", "dl"}, Case{"20mbit", 20, "4", "both"}}) {
    SCOPED_TRACE(std::string(c.rate) + ", " + c.threads + " threads, " + c.dir);
    shape(c.rate);
    LoadResult r = zandrelLoad({"--threads", c.threads, "--dir", c.dir, "--seconds", "6"});
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    json::value v = json::parse(r.out);
    EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
    EXPECT_TRUE(v.at("problems").as_array().empty());
    cut += v.at("local").at("cut_messages").as_int64();

    const json::array& lines = v.at("intervals").as_array();
    ASSERT_GE(lines.size(), 6u);
    std::int64_t bytes = 0;
    for (const auto& line : lines) bytes += line.at("download_bytes").to_number<std::int64_t>();
    const json::value& avg = v.at("average");
    EXPECT_EQ(avg.at("download_bytes").to_number<std::int64_t>(), bytes);
    const double mbps = avg.at("download_mbps").to_number<double>();
    EXPECT_LE(mbps, c.mbps * 1.03);
    EXPECT_GE(mbps, c.mbps * 0.7);
    // Upload is counted as the server's TCP acknowledged it: the client's
    // send buffer, megabytes at the start, is not throughput (it gave 22
    // Mbit/s on a 20 Mbit/s link when counted as written).
    const double up = avg.at("upload_mbps").to_number<double>();
    std::cout << c.rate << ": average down " << mbps << " up " << up << " Mbps over "
              << avg.at("end").to_number<double>() << " s; "
              << v.at("local").at("cut_messages").as_int64() << " messages cut at the stop\n";
    if (std::string(c.dir) == "both") {
      EXPECT_LE(up, c.mbps * 1.03);
      EXPECT_GE(up, c.mbps * 0.7);
    } else {
      EXPECT_EQ(up, 0);
    }
    // Bytes that came after the last line are counted, but not in the average.
    EXPECT_GE(v.at("local").at("download_bytes").to_number<std::int64_t>(), bytes);
  }
  // Whether the server's send buffer takes the rest of a message decides
  // each stream's case; of the eight streams some are cut (all four at
  // 5 Mbit/s in every run so far).
  EXPECT_GE(cut, 1);
}

}  // namespace
}  // namespace zandrel::testing
