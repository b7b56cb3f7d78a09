// The foreign latency probes against peers on loopback: the real server, a
// host that never answers, one that refuses, one without the probe object.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "load/prober.h"
#include "support/emulation.h"
#include "support/server_process.h"

namespace zandrel::load {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zandrel::testing::freePort;
using zandrel::testing::ServerProcess;

ProbeTarget loopback(int port) {
  return ProbeTarget{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                     "127.0.0.1:" + std::to_string(port)};
}

// A listening socket on loopback that accepts nothing: the kernel completes
// the handshake, and no answer ever comes.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 protected:
  int fd_;
  int port_ = 0;
};

// Answers every request "404 Not Found", as a host without the probe
// object does; for at most 10 s.
class NotFoundPeer : public SilentPeer {
 public:
  NotFoundPeer() : thread_([this] { serve(); }) {}
  ~NotFoundPeer() {
    done_ = true;
    thread_.join();
  }

 private:
  void serve() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A prober with the context its timer belongs to, which must outlive it:
// members go in reverse order, the prober first.
struct ProbeRun {
  asio::io_context ctx{1};
  std::shared_ptr<Prober> prober;
};

// Runs one loaded phase of `length` against `port`, the prober's settings
// as given; returns the prober after its probes have ended, keeping its
// context alive as long as it is held.
std::shared_ptr<Prober> probeFor(int port, std::chrono::milliseconds length, ProbeSettings settings) {
  auto run = std::make_shared<ProbeRun>();
  run->prober = std::make_shared<Prober>(run->ctx.get_executor(), loopback(port), SystemClock::instance(), settings);
  asio::co_spawn(run->ctx, Prober::run(run->prober, Prober::Phase::loaded, length), asio::detached);
  run->ctx.run();
  return std::shared_ptr<Prober>(run, run->prober.get());
}

TEST(Prober, TheRealServerAnswersEveryProbe) {
  ServerProcess server;
  ProbeSettings s;
  auto p = probeFor(server.port(), 500ms, s);
  EXPECT_EQ(p->failed(), 0u) << p->firstError();
  const auto& kept = p->samples().loaded.kept();
  EXPECT_GE(kept.size(), 3u);
  for (const ProbeTimes& t : kept) {
    EXPECT_GT(t.tcp_ms, 0);
    EXPECT_GT(t.http_ms, 0);
    EXPECT_LT(t.latency(), 1000);  // none counted at the timeout
  }
  EXPECT_EQ(p->takeRecent().size(), kept.size());
  EXPECT_TRUE(p->takeRecent().empty());
  EXPECT_TRUE(p->samples().idle.kept().empty());
  EXPECT_EQ(p->inFlight(), 0u);
}

// A host that never answers: each probe counts at its timeout rather than
// being dropped, and the timer launches the next ones meanwhile. A prober
// that waited for each answer would get 3 or 4 in the time.
TEST(Prober, ProbesThatGetNoAnswerCountAtTheTimeoutAndOverlap) {
  SilentPeer peer;
  ProbeSettings s;
  s.interval = 100ms;
  s.timeout = 300ms;
  auto p = probeFor(peer.port(), 1000ms, s);
  EXPECT_EQ(p->failed(), 0u) << p->firstError();
  EXPECT_GE(p->samples().loaded.seen(), 6u);
  EXPECT_LE(p->samples().loaded.seen(), 10u);
  for (const ProbeTimes& t : p->samples().loaded.kept()) {
    EXPECT_LT(t.tcp_ms, 300);  // the handshake was answered by the kernel
    EXPECT_EQ(t.http_ms, 300);
  }
  EXPECT_EQ(p->inFlight(), 0u);
}

// With no more than 2 under way, the launches beyond are skipped and said so.
TEST(Prober, ProbesUnderWayAreBounded) {
  SilentPeer peer;
  ProbeSettings s;
  s.interval = 50ms;
  s.timeout = 500ms;
  s.max_in_flight = 2;
  auto p = probeFor(peer.port(), 400ms, s);
  EXPECT_EQ(p->samples().loaded.seen(), 2u);
  EXPECT_GE(p->skipped(), 4u);
}

// A refused connection or an answer other than 200 is no latency: such
// probes are counted as failed, with the first reason, and not sampled.
TEST(Prober, RefusalsAndOtherAnswersAreFailuresNotSamples) {
  ProbeSettings s;
  NotFoundPeer old_host;
  auto not_found = probeFor(old_host.port(), 300ms, s);
  EXPECT_GE(not_found->failed(), 2u);
  EXPECT_EQ(not_found->samples().loaded.seen(), 0u);
  EXPECT_EQ(not_found->firstError(), "status 404");

#if defined(__mips__)
  ZANDREL_SKIP_IF_EMULATED("qemu hands SO_ERROR over untranslated, and the host's errno numbers are not MIPS's");
#endif
  auto refused = probeFor(freePort(), 300ms, s);
  EXPECT_GE(refused->failed(), 2u);
  EXPECT_EQ(refused->samples().loaded.seen(), 0u);
  EXPECT_EQ(refused->firstError(), "cannot connect: Connection refused");
}

}  // namespace
}  // namespace zandrel::load
