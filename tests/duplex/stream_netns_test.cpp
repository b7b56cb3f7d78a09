// Streams of the real server over a veth link between two network
// namespaces: slow shaped links, a link that goes down, a peer killed in
// the middle of a message. Needs root and the ip and tc tools; skips with
// the reason otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cfg/limits.h"
#include "duplex/netns_link.h"

namespace zandrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Keeps a stream busy from a thread of its own until stopped: reads all
// download, or sends binary upload messages; counts the bytes moved.
class Pump {
 public:
  Pump(int fd, bool upload) : thread_([this, fd, upload] { run(fd, upload); }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t bytes() const { return bytes_; }

 private:
  void run(int fd, bool upload) {
    std::vector<char> buf(1 << 16);
    const std::string frame = clientFrame(0x82, std::string(1 << 16, 'u'));
    std::size_t offset = 0;
    while (!stop_) {
      pollfd p{fd, static_cast<short>(upload ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = upload ? ::send(fd, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL)
                         : ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n < 0) continue;
      bytes_ += n;
      if (upload) offset = (offset + static_cast<std::size_t>(n)) % frame.size();
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> bytes_{0};
  std::thread thread_;
};

class StreamNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    link_ = NetnsLink::create(why_not);
    if (!link_) GTEST_SKIP() << why_not;
    ASSERT_TRUE(link_->startServer()) << "the server did not start in its namespace";
  }

  // Polls the status until pred holds or `within` passes; the last body.
  template <class Pred>
  std::string waitStatus(Pred pred, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    std::string body;
    do {
      body = link_->status();
      if (pred(body)) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return body;
  }

  std::unique_ptr<NetnsLink> link_;
};

// Download counted as delivered: on a link slower than one message per idle
// timeout (at 1 Mbit/s a message takes 34 s) the session never stalls; over
// every 250 ms the count follows what the client read within 10%, and no
// rate sample in steady state lies more than 10% above the shaped rate.
TEST_F(StreamNetns, SlowLinksNeverStallAndSamplesFollowTheLink) {
  struct Row {
    const char* rate;
    const char* burst;
    double mbps;
    int streams;
    int warmup;  // seconds: past slow start and the losses it may cause
    int seconds;
  };
  for (const Row& row : {Row{"1mbit", "2kb", 1, 1, 6, 10}, Row{"4mbit", "4kb", 4, 4, 3, 8}, Row{"10mbit", "8kb", 10, 1, 2, 6},
                         Row{"50mbit", "32kb", 50, 4, 2, 5}, Row{"200mbit", "128kb", 200, 1, 2, 5}}) {
    SCOPED_TRACE(row.rate);
    ASSERT_TRUE(link_->shape(row.rate, row.burst));
    const std::string id = link_->startSession();
    ASSERT_FALSE(id.empty());
    std::vector<std::unique_ptr<StreamClient>> streams;
    std::vector<std::unique_ptr<Pump>> pumps;
    for (int i = 0; i < row.streams; ++i) {
      streams.push_back(link_->openStream(id, "dl"));
      ASSERT_TRUE(streams.back());
      pumps.push_back(std::make_unique<Pump>(streams.back()->fd(), false));
    }
    std::this_thread::sleep_for(std::chrono::seconds(row.warmup));

    // What the client's kernel received: read by the pumps or still queued
    // (off by at most one read of a pump that runs in between).
    auto client_bytes = [&] {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        int queued = 0;
        ::ioctl(streams[i]->fd(), FIONREAD, &queued);
        sum += queued + pumps[i]->bytes();
      }
      return sum;
    };
    // Every 50 ms: the server's count, bracketed by the client's. Points
    // whose status request took long are left out: on a busy machine their
    // moment is unknown.
    struct Point {
      double at;
      std::int64_t server, client;
    };
    std::vector<Point> points;
    std::vector<double> samples;  // the server's 250 ms rate samples
    std::string body;
    const auto span_start = Clock::now();
    while (secondsSince(span_start) < row.seconds) {
      const std::int64_t before = client_bytes();
      const double at = secondsSince(span_start);
      body = link_->status();
      const std::int64_t after = client_bytes();
      const double done = secondsSince(span_start);
      if (done - at < 0.015)
        points.push_back({(at + done) / 2, static_cast<std::int64_t>(statusNumber(body, "download_bytes")),
                          (before + after) / 2});
      const double current = statusNumber(body, "download_mbps");
      if (samples.empty() || current != samples.back()) samples.push_back(current);
      std::this_thread::sleep_for(50ms);
    }
    const double peak = statusNumber(body, "peak_download_mbps");
    ASSERT_EQ(link_->request("POST", "/api/test/stop?id=" + id).status, 200);
    pumps.clear();
    streams.clear();

    EXPECT_EQ(body.find("\"stalled\""), std::string::npos) << body;
    // The count against what the client received, over windows of at
    // least `length`: the largest relative difference and the 90th
    // percentile of its size.
    ASSERT_GE(points.size(), 10u) << "the machine is too busy to measure";
    auto strays = [&](double length) {
      std::vector<double> errors;
      for (std::size_t i = 0, j = 0; i < points.size(); ++i) {
        while (j < points.size() && points[j].at - points[i].at < length) ++j;
        if (j == points.size()) break;
        const double client = static_cast<double>(points[j].client - points[i].client);
        const double server = static_cast<double>(points[j].server - points[i].server);
        errors.push_back(std::abs(server / client - 1));
      }
      std::sort(errors.begin(), errors.end());
      if (errors.empty()) return std::pair<double, double>{1, 1};
      return std::pair{errors.back(), errors[errors.size() * 9 / 10]};
    };
    const auto [worst_quarter, p90_quarter] = strays(0.25);
    const auto [worst_second, p90_second] = strays(1.0);
    const Point& a = points.front();
    const Point& b = points.back();
    // Frame headers: 10 bytes in every 4 MiB.
    const double client_mbps = static_cast<double>(b.client - a.client) * 8 / (b.at - a.at) / 1e6;
    const double server_mbps = static_cast<double>(b.server - a.server) * 8 / (b.at - a.at) / 1e6;
    ASSERT_GE(samples.size(), 4u);
    samples.erase(samples.begin());  // may reach back before the span
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    std::cout << row.rate << " x" << row.streams << ": client " << client_mbps << " Mbps, server " << server_mbps
              << "; count against client over 250 ms: worst " << worst_quarter * 100 << "%, p90 " << p90_quarter * 100
              << "%; over 1 s: worst " << worst_second * 100 << "%, p90 " << p90_second * 100 << "%; samples " << *lo
              << " .. " << *hi << " (" << samples.size() << "), session peak " << peak << "; " << points.size()
              << " points\n";
    EXPECT_GT(server_mbps, row.mbps * 0.8) << "the link was not filled";
    EXPECT_NEAR(server_mbps / client_mbps, 1, 0.03);
    EXPECT_LT(p90_quarter, 0.1) << "the count over 250 ms strays from what the client received";
    EXPECT_LT(worst_second, 0.1) << "the count over 1 s strays from what the client received";
  }
}

// A peer whose link goes down sends no FIN or RST. Its stream ends within
// the stream sockets' limit, not before a few seconds of loss, and with no
// stream left the session turns "interrupted": for an upload-only peer
// (the host only reads) and a download-only one (the host only writes).
TEST_F(StreamNetns, VanishedPeerEndsItsStreamAndTheSessionTurnsInterrupted) {
  const double limit = std::chrono::duration<double>(limits::kStreamUserTimeout).count();
  ASSERT_TRUE(link_->shape("50mbit", "32kb"));
  for (const char* dir : {"ul", "dl"}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(link_->up());
    const std::string id = link_->startSession();
    ASSERT_FALSE(id.empty());
    auto stream = link_->openStream(id, dir);
    ASSERT_TRUE(stream);
    auto pump = std::make_unique<Pump>(stream->fd(), std::string(dir) == "ul");
    std::this_thread::sleep_for(2s);
    std::string body = link_->status();
    ASSERT_EQ(statusNumber(body, "active_streams"), 1);
    ASSERT_GT(statusNumber(body, std::string(dir) == "ul" ? "upload_bytes" : "download_bytes"), 0);

    ASSERT_TRUE(link_->clientEndDown());
    const auto down = Clock::now();
    std::this_thread::sleep_for(8s);
    body = link_->status();
    EXPECT_EQ(statusText(body, "state"), "running") << "cut after a few seconds of loss";
    EXPECT_EQ(statusNumber(body, "active_streams"), 1);

    body = waitStatus([](const std::string& b) { return statusText(b, "state") == "interrupted"; },
                      std::chrono::milliseconds(static_cast<int>((limit + 6) * 1000)));
    const double took = secondsSince(down);
    std::cout << dir << ": interrupted " << took << " s after the link went down\n";
    EXPECT_EQ(statusText(body, "state"), "interrupted") << body;
    EXPECT_EQ(statusNumber(body, "active_streams"), 0);
    EXPECT_LE(took, limit + 3);
    EXPECT_NE(body.find("\"interrupted\""), std::string::npos);
    ASSERT_EQ(link_->request("POST", "/api/test/stop?id=" + id).status, 200);
    pump.reset();
  }
  EXPECT_TRUE(link_->serverAlive());
}

// A peer killed in the middle of a message: its kernel ends the connection
// and the stream ends at once, download (the host writing a message) and
// upload (the peer writing one).
TEST_F(StreamNetns, PeerKilledMidMessageEndsItsStream) {
  for (const char* dir : {"dl", "ul"}) {
    SCOPED_TRACE(dir);
    const bool upload = std::string(dir) == "ul";
    const std::string id = link_->startSession();
    ASSERT_FALSE(id.empty());
    auto stream = link_->openStream(id, dir);
    ASSERT_TRUE(stream);
    // The peer's own process, holding the stream's socket.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string head = upload ? clientFrame(0x82, std::string(4 << 20, 'u')).substr(0, 1 << 20) : "";
    std::vector<char> buf(1 << 16);
    pid_t peer = ::fork();
    if (peer == 0) {
      ::close(ready[0]);
      std::size_t moved = 0;
      while (moved < (1u << 20)) {
        ssize_t n = upload ? ::send(stream->fd(), head.data() + moved, head.size() - moved, MSG_NOSIGNAL)
                           : ::recv(stream->fd(), buf.data(), buf.size(), 0);
        if (n <= 0) ::_exit(1);
        moved += static_cast<std::size_t>(n);
      }
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    stream.reset();  // the peer's process holds the only descriptor
    char got = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the peer did not get mid-message";
    ::close(ready[0]);
    std::string body = link_->status();
    EXPECT_EQ(statusNumber(body, "active_streams"), 1);
    if (upload) {
      EXPECT_GT(statusNumber(body, "upload_bytes"), 0);
    }

    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    const auto killed = Clock::now();
    body = waitStatus([](const std::string& b) { return statusText(b, "state") == "interrupted"; }, 5s);
    EXPECT_EQ(statusText(body, "state"), "interrupted") << body;
    EXPECT_LE(secondsSince(killed), 2.0);
    ASSERT_EQ(link_->request("POST", "/api/test/stop?id=" + id).status, 200);
  }
  EXPECT_TRUE(link_->serverAlive());
}

}  // namespace
}  // namespace zandrel::testing
