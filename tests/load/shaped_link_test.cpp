// zandrel-load and the server on a real link: two network namespaces joined
// by veth, shaped with tbf, compared with iperf3 on the same link; a table
// of link rates, directions and stream counts against which the server's
// current, peak and average rates are held; and a link that drops
// everything for 7 s in the middle of a test. Needs root and the ip, tc and
// iperf3 tools; skips with the reason otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "load_process.h"
#include "measure_alone.h"
#include "support/child_process.h"
#include "support/emulation.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One answer of the server's status endpoint.
struct StatusSample {
  std::string state;
  double elapsed = 0;
  double download_mbps = 0, upload_mbps = 0;
  double peak_download_mbps = 0, peak_upload_mbps = 0;
};

// Asks the server for its status every 50 ms from inside its own namespace,
// over loopback, so that the polls neither cross nor wait for the shaped
// link. The rates change once per 250 ms sample, so each sample is seen
// several times.
class StatusPoller {
 public:
  StatusPoller(const std::string& ns, int port) {
    thread_ = std::thread([this, ns, port] { run(ns, port); });
  }
  ~StatusPoller() { stop(); }
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  std::vector<StatusSample> stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }
  const std::string& failure() const { return failure_; }

 private:
  void run(const std::string& ns, int port) {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      failure_ = "cannot enter the namespace " + ns;
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    for (int i = 0; i < 20 * 600 && !done_; ++i) {  // at most 10 minutes
      if (std::optional<std::string> body = get(port)) {
        try {
          json::value v = json::parse(*body);
          StatusSample s{std::string(v.at("state").as_string()),      v.at("elapsed_seconds").to_number<double>(),
                         v.at("download_mbps").to_number<double>(),      v.at("upload_mbps").to_number<double>(),
                         v.at("peak_download_mbps").to_number<double>(), v.at("peak_upload_mbps").to_number<double>()};
          samples_.push_back(s);
        } catch (const std::exception& e) {
          failure_ = std::string("unreadable status: ") + e.what();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The body of GET /api/test/status on a connection of its own.
  static std::optional<std::string> get(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    const std::string request = "GET /api/test/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    std::size_t head = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) return std::nullopt;
    return reply.substr(head + 4);
  }

  std::thread thread_;
  std::atomic<bool> done_{false};
  std::vector<StatusSample> samples_;  // written by the thread until stop() joins it
  std::string failure_;                // likewise
};

enum class Dir { dl, ul, both };

const char* dirText(Dir d) { return d == Dir::dl ? "dl" : d == Dir::ul ? "ul" : "both"; }
void PrintTo(Dir d, std::ostream* os) { *os << dirText(d); }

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

  // Both directions through a token bucket at `rate` ("100mbit", "1gbit")
  // whose queue holds `queue` of it ("20ms").
  void shape(const std::string& rate, const std::string& burst, const std::string& queue = "20ms") {
    ASSERT_EQ(sh(inServer("tc qdisc replace dev zlv0 root tbf rate " + rate + " burst " + burst +
                          " latency " + queue)), 0);
    ASSERT_EQ(sh(inClient("tc qdisc replace dev zlv1 root tbf rate " + rate + " burst " + burst +
                          " latency " + queue)), 0);
  }

  // Waits until a client in the client namespace gets through to the port.
  bool reachable(int port) {
    for (int i = 0; i < 50; ++i) {
      if (sh(inClient("bash -c 'exec 3<>/dev/tcp/10.213.0.1/" + std::to_string(port) + "'")) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // iperf3 in `dir` (download: -R, both: --bidir) with `streams` streams
  // for `seconds`: {down, up} Mbps as received, down being server to client.
  // The server answers the probe that finds it with a reset and may still be
  // busy with it when the client comes: a run refused so goes again.
  std::pair<double, double> iperf3(Dir dir, int streams, int seconds) {
    ChildProcess srv({"nice", "-n", "-10", "iperf3", "-s", "-p", "5299"}, {.netns = server_ns_});
    EXPECT_TRUE(reachable(5299));
    const char* mode = dir == Dir::dl ? " -R" : dir == Dir::both ? " --bidir" : "";
    std::string cmd = inClient("nice -n -10 iperf3 -c 10.213.0.1 -p 5299 -J" + std::string(mode) + " -P " +
                               std::to_string(streams) + " -t " + std::to_string(seconds));
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string out = runChild({"sh", "-c", cmd}, {}, std::chrono::seconds(seconds + 30)).out;
      try {
        json::value v = json::parse(out);
        if (v.as_object().contains("error")) {
          error = v.at("error").as_string();
          std::this_thread::sleep_for(300ms);
          continue;
        }
        const auto& end = v.at("end");
        double received = end.at("sum_received").at("bits_per_second").to_number<double>() / 1e6;
        if (dir == Dir::dl) return {received, 0};
        if (dir == Dir::ul) return {0, received};
        return {end.at("sum_received_bidir_reverse").at("bits_per_second").to_number<double>() / 1e6, received};
      } catch (const std::exception& e) {
        error = std::string(e.what()) + ": " + out;
      }
    }
    ADD_FAILURE() << "iperf3: " << error;
    return {0, 0};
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
  ZANDREL_SKIP_IF_EMULATED("rates are compared with iperf3's natively: the emulated server's CPU, not the link, sets its rate");
  MeasureAlone alone;
  ChildProcess server({"nice", "-n", "-10", ZANDREL_BINARY},
                      {.env = {{"APP_PORT_WEB", "8764"}}, .netns = server_ns_});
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
    auto [idown, iup] = iperf3(Dir::both, c.streams, c.seconds);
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
      auto [d, u] = iperf3(Dir::both, c.streams, c.seconds);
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

// TCP payload per byte that tbf lets through: it counts whole Ethernet
// frames, 1448 bytes of payload in 1514 at MTU 1500 with timestamps. With
// both directions loaded each also carries the other's ACKs, one 66-byte
// frame per two segments.
double goodputMbps(int mbit, Dir dir) { return mbit * 1448.0 / (1514 + (dir == Dir::both ? 33 : 0)); }

// What the server showed of one run: its current rates over the steady part
// (from 1 s after the start to the end of the load), and at the stop its
// peaks, averages and event types.
struct ServerFigures {
  std::vector<double> dl_current, ul_current;
  double dl_peak = 0, ul_peak = 0, dl_average = 0, ul_average = 0;
  double dl_peak_running = 0, ul_peak_running = 0;  // the last seen before the stop
  double dl_peak_at = 0, ul_peak_at = 0;            // elapsed seconds when first seen
  std::vector<std::string> events;
};

// The values in order, each repetition of the one before left out.
std::string listText(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && v[i] == v[i - 1]) continue;
    std::snprintf(buf, sizeof buf, "%s%.1f", out.empty() ? "" : " ", v[i]);
    out += buf;
  }
  return out;
}

// Link rate in Mbit/s, direction, streams.
using RateCase = std::tuple<int, Dir, int>;

std::string rateCaseName(const ::testing::TestParamInfo<RateCase>& info) {
  return std::to_string(std::get<0>(info.param)) + "mbit_" + dirText(std::get<1>(info.param)) + "_" +
         std::to_string(std::get<2>(info.param));
}

class ShapedRates : public ShapedLink, public ::testing::WithParamInterface<RateCase> {
 protected:
  // A run's length and the start of its steady part. TCP takes longer to
  // settle on a slow link: at 10 Mbit/s with 4 streams its start-up overruns
  // the queue for about 4 s (iperf3's own 250 ms intervals swing between 3
  // and 32 Mbit/s then, and the server's figures with them).
  // Full duplex with 4 streams takes about 3 s at 50 Mbit/s.
  static int secondsFor(int mbit, Dir dir) { return mbit < 50 ? 10 : dir == Dir::both ? 6 : 5; }
  static double settleFor(int mbit, Dir dir) { return mbit < 50 ? 5.0 : dir == Dir::both ? 3.0 : 2.0; }

  // zandrel-load for `seconds`, the server's status polled throughout.
  ServerFigures zandrel(Dir dir, int streams, int seconds, double settle) {
    StatusPoller poller(server_ns_, 8764);
    LoadResult r = zandrelLoad({"--threads", std::to_string(streams), "--dir", dirText(dir), "--seconds",
                                std::to_string(seconds)},
                               std::chrono::seconds(seconds + 30));
    std::vector<StatusSample> samples = poller.stop();
    EXPECT_EQ(poller.failure(), "");
    ServerFigures f;
    // A sample shown at `elapsed` covers the 250 ms before the monitor's
    // last tick, which lies up to a tick before it.
    for (const StatusSample& s : samples) {
      if (s.state == "running") {
        if (s.peak_download_mbps != f.dl_peak_running) f.dl_peak_at = s.elapsed;
        if (s.peak_upload_mbps != f.ul_peak_running) f.ul_peak_at = s.elapsed;
        f.dl_peak_running = s.peak_download_mbps;
        f.ul_peak_running = s.peak_upload_mbps;
      }
      if (s.state != "running" || s.elapsed < settle || s.elapsed > seconds) continue;
      f.dl_current.push_back(s.download_mbps);
      f.ul_current.push_back(s.upload_mbps);
    }
    if (r.rc != 0) std::cout << "zandrel-load exited " << r.rc << ": " << r.err << "\n";
    try {
      json::value v = json::parse(r.out);
      const auto& server = v.at("server");
      f.dl_peak = server.at("peak_download_mbps").to_number<double>();
      f.ul_peak = server.at("peak_upload_mbps").to_number<double>();
      f.dl_average = server.at("average_download_mbps").to_number<double>();
      f.ul_average = server.at("average_upload_mbps").to_number<double>();
      for (const auto& e : v.at("events").as_array()) f.events.emplace_back(e.at("type").as_string());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no summary from zandrel-load (" << e.what() << "): " << r.err << r.out;
    }
    return f;
  }
};

// On a steady shaped link the server's figures are the link's. Each row
// prints current (min / median / max), peak and average beside the goodput
// and iperf3's average, and asserts: every current of the steady part
// within 10% of the goodput, their peak at most 10% above it, the average
// within 2% of iperf3's (in full duplex 15%, 15% and 3%, 5% at 10 Mbit/s,
// see below), and no event but "started" and "stopped".
//
// Steady means a queue that the senders' TCP does not overrun: 100 ms. With
// a 20 ms queue the client's sender overruns it (about 6% of the upload's
// packets dropped at 50 Mbit/s, 4 streams); what arrives in order then comes
// in clumps after each repair, and any reader sees them: iperf3's own
// 250 ms intervals read 27-65 Mbit/s there, as do the server's upload
// figures, while the link carries a steady 49. The stall tests keep the
// small queue.
//
// A download counted only when a whole 4 MiB message has left fails every
// one of these: it quantises the rates (33.6 Mbit a message: 134.2 Mbps in
// one 250 ms sample, a median of 0 below 100 Mbit/s, peaks of 2.2-14 times
// the link) and, below about 6.7 Mbit/s a stream, shows stalls where data
// flows. The tbf burst is about 1% of what passes in one sample, so the
// link itself adds no peak.
//
// Each tool, zandrel and iperf3, runs again (twice at most) when its figures
// are the ones off: TCP's pace varies from run to run, and on a busy machine
// one run may fall short for want of CPU.
//
// Full duplex from 200 Mbit/s on is bound by the CPU on a 2-core host, where
// both ends and the shaping of both directions share two cores: there
// iperf3 too falls 5-15% short of the link and the two tools' averages part
// by up to 12%. Those rows run when ZANDREL_SHAPED_ALL is set.
TEST_P(ShapedRates, ServerFiguresFollowTheLink) {
  ZANDREL_SKIP_IF_EMULATED("rates are compared with iperf3's natively: the emulated server's CPU, not the link, sets its rate");
  // Plain copies, not a structured binding: the lambdas below capture them
  // (which clang 14 refuses for bindings).
  const int mbit = std::get<0>(GetParam());
  const Dir dir = std::get<1>(GetParam());
  const int streams = std::get<2>(GetParam());
  if (dir == Dir::both && mbit >= 200 && std::getenv("ZANDREL_SHAPED_ALL") == nullptr) {
    GTEST_SKIP() << "full duplex at " << mbit << " Mbit/s is bound by the CPU of a 2-core host; "
                 << "set ZANDREL_SHAPED_ALL=1 to run it";
  }
  MeasureAlone alone;
  const int burst_kb = std::max(8, static_cast<int>(std::lround(mbit * 1e6 / 8 * 0.25 * 0.01 / 1024)));
  shape(std::to_string(mbit) + "mbit", std::to_string(burst_kb) + "kb", "100ms");
  ChildProcess server({"nice", "-n", "-10", ZANDREL_BINARY},
                      {.env = {{"APP_PORT_WEB", "8764"}}, .netns = server_ns_});
  ASSERT_TRUE(reachable(8764));

  const double goodput = goodputMbps(mbit, dir);
  const bool down = dir != Dir::ul, up = dir != Dir::dl;
  const int seconds = secondsFor(mbit, dir);
  auto [idown, iup] = iperf3(dir, streams, seconds);
  ServerFigures z = zandrel(dir, streams, seconds, settleFor(mbit, dir));

  // The bounds. In full duplex each direction's goodput also depends on how
  // the other's acknowledgements share the link (fewer with stretched ACKs):
  // known to about 3%, hence wider bounds there. The peak bounded is the
  // steady part's: the session's includes TCP's start-up, whose repairs
  // deliver in clumps now and then (printed with the table).
  const double current_off = dir == Dir::both ? 0.15 : 0.10;
  const double peak_off = current_off;
  // At 10 Mbit/s in full duplex TCP's start-up fills about 4 s of the 10, and
  // the two tools' averages part by up to 4% from run to run, at times 6%
  // with zandrel's the lower (seen: upload 0.937 to 0.99 of iperf3's over 8
  // runs of two builds): the session's average runs from the start request,
  // iperf3's from its streams' connection, and here every stream's handshake
  // waits behind the other streams' data in a 100 ms queue.
  const double average_off = dir != Dir::both ? 0.02 : mbit < 50 ? 0.07 : 0.03;

  // The failures of one run, by whose they are.
  auto judge = [&](const ServerFigures& f, double id, double iu, std::vector<std::string>* zandrel_off,
                   std::vector<std::string>* iperf3_off) {
    auto way = [&](const char* name, const std::vector<double>& current, double average, double reference) {
      if (current.size() < 30) zandrel_off->push_back(std::string(name) + ": only " + std::to_string(current.size()) +
                                                      " status answers in the steady part");
      if (std::any_of(current.begin(), current.end(),
                      [&](double c) { return std::abs(c / goodput - 1) > current_off; })) {
        zandrel_off->push_back(std::string(name) + " current " + listText(current) + " Mbps");
      }
      const double steady_peak = current.empty() ? 0 : *std::max_element(current.begin(), current.end());
      if (steady_peak > goodput * (1 + peak_off))
        zandrel_off->push_back(std::string(name) + " peak " + std::to_string(steady_peak));
      if (std::abs(average / reference - 1) > average_off) {
        (average < reference ? zandrel_off : iperf3_off)
            ->push_back(std::string(name) + " average " + std::to_string(average) + " against iperf3's " +
                        std::to_string(reference));
      }
    };
    if (down) way("download", f.dl_current, f.dl_average, id);
    if (up) way("upload", f.ul_current, f.ul_average, iu);
    if (!down && f.dl_average != 0) zandrel_off->push_back("download in an upload test");
    if (!up && f.ul_average != 0) zandrel_off->push_back("upload in a download test");
    std::vector<std::string> expected = {"started", "stopped"};
    if (f.events != expected) zandrel_off->push_back("events other than started and stopped");
  };
  // Up to two more rounds, each running again the tool whose figures are off.
  std::vector<std::string> zandrel_off, iperf3_off;
  for (int round = 0;; ++round) {
    zandrel_off.clear();
    iperf3_off.clear();
    judge(z, idown, iup, &zandrel_off, &iperf3_off);
    if (round == 2 || (zandrel_off.empty() && iperf3_off.empty())) break;
    if (!zandrel_off.empty()) {
      std::cout << "zandrel again, after: " << zandrel_off.front() << "\n";
      z = zandrel(dir, streams, seconds, settleFor(mbit, dir));
    }
    if (!iperf3_off.empty()) {
      std::cout << "iperf3 again, after: " << iperf3_off.front() << "\n";
      auto [d, u] = iperf3(dir, streams, seconds);
      idown = std::max(idown, d);
      iup = std::max(iup, u);
    }
  }

  // One table row per direction moved: rate, direction, streams, way,
  // goodput, current min / median / max, peak, average, iperf3, ratio.
  auto row = [&](const char* way, std::vector<double> current, double peak, double average, double reference) {
    std::sort(current.begin(), current.end());
    if (current.empty()) current.push_back(0);
    std::printf("row | %d | %s | %d | %s | %.1f | %.1f / %.1f / %.1f | %.1f | %.2f | %.2f | %.3f |\n", mbit,
                dirText(dir), streams, way, goodput, current.front(), current[current.size() / 2], current.back(),
                peak, average, reference, reference > 0 ? average / reference : 0.0);
  };
  if (down) row("down", z.dl_current, z.dl_peak, z.dl_average, idown);
  if (up) row("up", z.ul_current, z.ul_peak, z.ul_average, iup);
  std::printf("peaks before the stop: down %.1f at %.2f s, up %.1f at %.2f s\n", z.dl_peak_running, z.dl_peak_at,
              z.ul_peak_running, z.ul_peak_at);
  std::fflush(stdout);

  for (const std::string& e : zandrel_off) ADD_FAILURE() << e;
  for (const std::string& e : iperf3_off) ADD_FAILURE() << e;
  // The link holds its rate and iperf3 filled it.
  for (double i : {down ? idown : goodput, up ? iup : goodput}) {
    EXPECT_GT(i, goodput * 0.85);
    EXPECT_LT(i, goodput * 1.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ShapedRates,
                         ::testing::Combine(::testing::Values(10, 50, 200, 1000),
                                            ::testing::Values(Dir::dl, Dir::ul, Dir::both), ::testing::Values(1, 4)),
                         rateCaseName);

// Every packet dropped for 7 s: the session shows a stall and its end with
// the outage, and every stream lives on to the stop.
TEST_F(ShapedLink, SevenSecondsOfTotalLossGiveAStallAndItsEnd) {
  ChildProcess server({ZANDREL_BINARY},
                      {.env = {{"APP_PORT_WEB", "8764"}}, .netns = server_ns_});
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
  EXPECT_TRUE(server.running());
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
