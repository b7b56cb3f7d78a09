// Connection time limits (in process, with short limits) and the accept
// back-off when the server runs out of file descriptors (the real binary).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "duplex/manager.h"
#include "server/connection.h"
#include "server/router.h"
#include "support/server_process.h"
#include "support/emulation.h"
#include "sysres/sampler.h"

namespace zandrel::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> acceptAndServe(tcp::acceptor* acceptor, const Router* router,
                                     duplex::Manager* manager, ConnectionLimits limits, int count) {
  for (int i = 0; i < count; ++i) {
    tcp::socket s = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                    asio::use_awaitable);
    asio::co_spawn(s.get_executor(), serveConnection(std::move(s), *router, *manager,
                                                     SystemClock::instance(), limits),
                   asio::detached);
  }
}

// Milliseconds until the peer closes the connection (bounded by 5 s).
long long msUntilClosed(int fd) {
  auto start = std::chrono::steady_clock::now();
  testing::readUntilClose(fd, 5s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST(ConnectionLimits, HeaderAndIdleLimitsCloseTheConnection) {
  asio::io_context ioc;
  duplex::Manager manager(SystemClock::instance());
  sysres::Sampler sampler;
  Router router(manager, sampler, FileTree{{{"index.html", "hi"}}});
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  ConnectionLimits limits{300ms, 600ms};
  asio::co_spawn(ioc, acceptAndServe(&acceptor, &router, &manager, limits, 3), asio::detached);
  // Stopped and joined on every way out, a skip included.
  struct Runner {
    asio::io_context& ioc;
    std::thread thread{[this] { ioc.run(); }};
    ~Runner() {
      ioc.stop();
      thread.join();
    }
  } runner{ioc};

  // A header that never ends: closed after the header limit.
  int slow = testing::connectLoopback(port);
  testing::sendAll(slow, "GET / HTTP/1.1\r\nHost: x\r\n");
  long long header_ms = msUntilClosed(slow);
  EXPECT_GE(header_ms, 250);
  EXPECT_LT(header_ms, 4000);
  ::close(slow);

  // Idle after a request: closed after the idle limit, not the header one.
  ZANDREL_SKIP_IF_EMULATED("the emulated client reads the reply too late to time the idle limit from it");
  int idle = testing::connectLoopback(port);
  testing::sendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = testing::readReply(idle);
  EXPECT_EQ(testing::parseReply(first).body, "hi");
  long long idle_ms = msUntilClosed(idle);
  EXPECT_GE(idle_ms, 500);
  EXPECT_LT(idle_ms, 4500);
  ::close(idle);

  // A request in time keeps the connection serving.
  int busy = testing::connectLoopback(port);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(200ms);
    testing::sendAll(busy, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::parseReply(testing::readReply(busy)).status, 200);
  }
  ::close(busy);
}

TEST(AcceptBackoff, RunningOutOfDescriptorsIsRetriedNotFatal) {
  testing::ServerProcess server({}, ZANDREL_BINARY, 24);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connectLoopback(server.port());
    if (fd >= 0) clients.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  std::string err = server.stderrText();
  EXPECT_NE(err.find("http: Accept error: too many open files; retrying in 5ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find("retrying in 10ms"), std::string::npos) << err;
  for (int fd : clients) ::close(fd);
  // Once descriptors are free again, requests are served.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    testing::Reply r = server.request("GET", "/api/test/status");
    served = r.status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zandrel::server
