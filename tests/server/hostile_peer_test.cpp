// Peers that misbehave on purpose or by bad luck: bodies and reads that
// never come, framings that could smuggle a request, foreign origins, too
// many connections, a stalled log reader, a descriptor limit, resets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "duplex/manager.h"
#include "server/connection.h"
#include "server/router.h"
#include "support/server_process.h"
#include "sysres/sampler.h"

namespace zandrel::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::connectLoopback;
using testing::parseReply;
using testing::readReply;
using testing::readUntilClose;
using testing::Reply;
using testing::sendAll;

// The front end in this process with short time limits, for as long as the
// fixture lives.
class ShortLimits : public ::testing::Test {
 protected:
  ShortLimits() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptAll(&acceptor_, &router_, &manager_, limits_), asio::detached);
    runner_ = std::thread([this] { ioc_.run(); });
  }
  ~ShortLimits() override {
    ioc_.stop();
    runner_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  static asio::awaitable<void> acceptAll(tcp::acceptor* acceptor, const Router* router,
                                         duplex::Manager* manager, ConnectionLimits limits) {
    for (;;) {
      tcp::socket s = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                      asio::use_awaitable);
      asio::co_spawn(
          s.get_executor(),
          serveConnection(std::move(s), *router, *manager, SystemClock::instance(), limits),
          asio::detached);
    }
  }

  ConnectionLimits limits_{2s, 2s, 400ms, 400ms};
  asio::io_context ioc_;
  duplex::Manager manager_{SystemClock::instance()};
  sysres::Sampler sampler_;
  Router router_{manager_, sampler_, FileTree{{{"index.html", std::string(1 << 20, 'p')}}}};
  tcp::acceptor acceptor_;
  std::thread runner_;
};

// Milliseconds until the server closes fd (at most 5 s).
long long msUntilClosed(int fd) {
  auto start = std::chrono::steady_clock::now();
  readUntilClose(fd, 5s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST_F(ShortLimits, ABodyThatNeverArrivesOrTricklesIsCutAtTheBodyLimit) {
  int never = connectLoopback(port());
  sendAll(never, "POST /api/test/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  EXPECT_LT(msUntilClosed(never), 2500);
  ::close(never);

  // One byte every 100 ms: progress, but the body as a whole is too slow.
  int trickle = connectLoopback(port());
  sendAll(trickle, "POST /api/test/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = ::send(trickle, " ", 1, MSG_NOSIGNAL) <= 0 || !readUntilClose(trickle, 1ms).empty();
    pollfd p{trickle, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) closed = true;  // end of stream readable
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(trickle);
}

TEST_F(ShortLimits, APeerThatPipelinesAndNeverReadsLosesItsConnection) {
  // A small receive buffer, so that the server's writes stall at once, and
  // segments small against it: with loopback's 64 KiB segments a 4 KiB
  // window opens only on the sender's persist timer, whose backoff made the
  // read that follows take some 100 s on this kernel.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  int segment = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  sendAll(fd, many);
  std::this_thread::sleep_for(1500ms);  // well past the write limit, reading nothing
  // The server gave up: what reaches us ends long before 40 replies of 1 MiB.
  std::string got = readUntilClose(fd, 3s);
  EXPECT_LT(got.size(), 10u << 20);
  ::close(fd);
}

// The real server, one fresh instance per test.
class Real : public ::testing::Test {
 protected:
  testing::ServerProcess server_;

  // Sends raw bytes on a new connection; everything until the server closes.
  std::string exchange(const std::string& raw) {
    int fd = connectLoopback(server_.port());
    sendAll(fd, raw);
    std::string out = readUntilClose(fd, 3s);
    ::close(fd);
    return out;
  }
};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST_F(Real, FramingThatCouldSmuggleARequestIsRefusedAndClosed) {
  // Each body is itself a request: it must never be answered as one.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /api/test/status HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
  };
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n", hidden), 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", hidden), 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", hidden), 400},
      {"gzip then chunked fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden),
       501},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + hidden), 400},
      {"gzip with length", post("Transfer-Encoding: gzip\r\nContent-Length: 36\r\n", hidden), 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + hidden, 400},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\n" + hidden), 400},
      {"chunk without its CRLF",
       post("Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n" + hidden), 400},
  };
  for (const auto& c : cases) {
    std::string out = exchange(c.raw);
    Reply r = parseReply(out);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << out;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(count(out, "HTTP/1.1 "), 1u) << c.name << ": " << out;
  }
  std::this_thread::sleep_for(100ms);  // the log writer is a moment behind
  EXPECT_EQ(server_.stdoutText().find("/smuggled"), std::string::npos) << server_.stdoutText();

  // A plain chunked body is still read, and the connection stays open.
  int fd = connectLoopback(server_.port());
  sendAll(fd, post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(parseReply(readReply(fd)).status, 405);
  sendAll(fd, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseReply(readReply(fd)).status, 200);
  ::close(fd);
}

TEST_F(Real, TestControlPostsFollowTheStreamOriginRule) {
  std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  const std::string refused = "{\"error\":\"origin not allowed\"}\n";
  struct Case {
    std::string origin_header;
    bool allowed;
  } cases[] = {
      {"", true},  // no Origin: curl and other tools
      {"Origin: " + own + "\r\n", true},
      {"Origin: HTTP://127.0.0.1:" + std::to_string(server_.port()) + "\r\n", true},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: http://127.0.0.1:1\r\n", false},
      {"Origin: null\r\n", false},
  };
  for (const auto& c : cases) {
    Reply start = server_.request("POST", "/api/test/start", R"({"threads":1})", c.origin_header);
    if (!c.allowed) {
      EXPECT_EQ(start.status, 403) << c.origin_header;
      EXPECT_EQ(start.body, refused);
      EXPECT_EQ(start.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(start.header("X-Content-Type-Options"), "nosniff");
      Reply stop = server_.request("POST", "/api/test/stop?id=x", "", c.origin_header);
      EXPECT_EQ(stop.status, 403) << c.origin_header;
      EXPECT_EQ(stop.body, refused);
      continue;
    }
    ASSERT_EQ(start.status, 200) << c.origin_header << start.body;
    std::string id = start.body.substr(7, 24);
    Reply stop = server_.request("POST", "/api/test/stop?id=" + id, "", c.origin_header);
    EXPECT_EQ(stop.status, 200) << c.origin_header;
  }
  // A refused start changed nothing.
  EXPECT_NE(server_.request("GET", "/api/test/status").body.find("\"state\":\"stopped\""),
            std::string::npos);
  // Other endpoints do not look at the origin.
  EXPECT_EQ(
      server_.request("GET", "/api/test/status", "", "Origin: http://evil.example\r\n").status,
      200);
}

TEST_F(Real, LoggedPathsCannotForgeLinesOrReachTheTerminal) {
  EXPECT_EQ(server_.request("GET", "/x%0A[POST]%20/api/test/start%201.2.3.4:5%201ms%1B[2J").status,
            404);
  std::string log;
  for (int i = 0; i < 100 && count(log, "\n") < 2; ++i) {  // the writer thread is a moment behind
    std::this_thread::sleep_for(20ms);
    log = server_.stdoutText();
  }
  EXPECT_NE(log.find("[GET] /x\\x0a[POST] /api/test/start 1.2.3.4:5 1ms\\x1b[2J 127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "\n"), 2u) << log;  // the listening line and this one
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(Real, ResettingPeersWriteNoErrorLines) {
  for (int i = 0; i < 200; ++i) {
    int fd = connectLoopback(server_.port());
    if (fd < 0) continue;
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (i % 2 == 1) sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ::close(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.request("GET", "/api/test/status").status, 200);
  std::string err = server_.stderrText();
  EXPECT_LE(count(err, "\n"), 1u) << err;
}

// Connects to 127.0.0.1:port from `source`, another loopback address, so
// that the server sees another peer; -1 on failure.
int connectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd, without waiting.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Closes fd with a reset, which leaves no TIME-WAIT behind. One on
// 127.0.0.2:N would keep a later server from binding every address on port
// N, though N is free on 127.0.0.1, where freePort() looks.
void resetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One request on a new connection from 127.0.0.1: its status and how long
// the whole answer took.
std::pair<int, std::chrono::milliseconds> timedStatus(int port) {
  auto start = std::chrono::steady_clock::now();
  int fd = connectLoopback(port);
  sendAll(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int status = parseReply(readReply(fd, 3s)).status;
  ::close(fd);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
}

TEST_F(Real, AFullTableOfRequestsInProgressAnswers503AtOnceAndServingResumes) {
  // Two peers, each at its share, with a request begun on every connection
  // (a header well within its time limit): no place can be taken.
  std::vector<int> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 128; ++i) {
      int fd = connectFrom(source, server_.port());
      ASSERT_GE(fd, 0);
      sendAll(fd, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n");
      held.push_back(fd);
    }
  }
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  int extra = connectLoopback(server_.port());
  sendAll(extra, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = readUntilClose(extra, 3s);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(extra);
  Reply busy = parseReply(out);
  EXPECT_EQ(busy.status, 503) << out;
  EXPECT_EQ(busy.body, "server busy\n");
  EXPECT_EQ(busy.header("Connection"), "close");
  EXPECT_EQ(busy.header("Content-Type"), "text/plain; charset=utf-8");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(took, 1s);  // at once, not after a header limit
#endif

  // The held connections are still served.
  sendAll(held[0], "\r\n");
  EXPECT_EQ(parseReply(readReply(held[0])).status, 200);
  for (int fd : held) resetAndClose(fd);
  bool served = false;
  for (int i = 0; i < 30 && !served; ++i) {
    served = server_.request("GET", "/api/test/status").status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

// 300 silent connections from one peer: it keeps its share of the table,
// its older ones give way to its newer, and another client is served.
TEST_F(Real, OnePeerKeepsOnlyItsShareOfTheTable) {
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = connectFrom("127.0.0.2", server_.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(timedStatus(server_.port()).first, 200) << i;
  std::size_t closed = 0;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (closed < 300 - 128 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    closed = std::count_if(silent.begin(), silent.end(), closedByServer);
  }
  EXPECT_EQ(closed, 300u - 128u);
  // The oldest gave way, the newest are kept.
  EXPECT_TRUE(closedByServer(silent.front()));
  EXPECT_FALSE(closedByServer(silent.back()));
  for (int fd : silent) resetAndClose(fd);
}

// 300 connections from three peers that never send a byte or idle after a
// kept-alive request, each reconnected as soon as the server drops it, for
// a few seconds: another client's every request is answered at once.
TEST_F(Real, IdleAndReconnectingCrowdsNeverLockAnotherClientOut) {
  struct Held {
    const char* source;
    bool keep_alive;  // sends one request first, then idles
    int fd = -1;
  };
  auto open = [&](Held& h) {
    h.fd = connectFrom(h.source, server_.port());
    if (h.fd >= 0 && h.keep_alive) {
      sendAll(h.fd, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n\r\n");
      readReply(h.fd, 1s);
    }
  };
  std::vector<Held> crowd;
  for (int i = 0; i < 300; ++i) {
    const char* source = i % 3 == 0 ? "127.0.0.2" : i % 3 == 1 ? "127.0.0.3" : "127.0.0.4";
    crowd.push_back(Held{source, i % 2 == 0});
  }
  for (Held& h : crowd) open(h);

  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  std::thread churn([&] {
    for (int round = 0; round < 1000 && !done && reconnects < 3000; ++round) {
      for (Held& h : crowd) {
        if (h.fd >= 0 && !closedByServer(h.fd)) continue;
        if (h.fd >= 0) resetAndClose(h.fd);
        open(h);
        ++reconnects;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  auto end = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < end; ++i) {
    auto [status, took] = timedStatus(server_.port());
    EXPECT_EQ(status, 200) << "request " << i;
    answered += status == 200;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  churn.join();
  for (Held& h : crowd)
    if (h.fd >= 0) resetAndClose(h.fd);
  EXPECT_GT(answered, 10);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(slowest, 1s);  // an answer, not a wait for a place
#endif
  EXPECT_GT(reconnects.load(), 0);  // the crowd did give way and came back
  std::printf("crowd of 300: %d requests answered, slowest %lld ms, %d reconnects\n", answered,
              static_cast<long long>(slowest.count()), reconnects.load());
}

// One peer's eight echo sockets, kept alive: another peer's socket takes
// the place of the oldest, up to its own share.
TEST_F(Real, EchoSocketsOfOnePeerGiveWayToAnother) {
  const std::string upgrade = "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto open_echo = [&](const char* source, int* fd) {
    *fd = connectFrom(source, server_.port());
    sendAll(*fd, upgrade);
    return parseReply(readReply(*fd, 3s)).status;
  };
  std::vector<int> greedy(8);
  for (int& fd : greedy) ASSERT_EQ(open_echo("127.0.0.2", &fd), 101);
  int more = -1;
  EXPECT_EQ(open_echo("127.0.0.2", &more), 503);
  resetAndClose(more);

  int mine = -1, mine2 = -1, mine3 = -1;
  EXPECT_EQ(open_echo("127.0.0.3", &mine), 101);
  // The oldest greedy socket was ended for it; the others live on.
  auto closed_by = std::chrono::steady_clock::now() + 2s;
  while (!closedByServer(greedy[0]) && std::chrono::steady_clock::now() < closed_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closedByServer(greedy[0]));
  for (std::size_t i = 1; i < greedy.size(); ++i) EXPECT_FALSE(closedByServer(greedy[i])) << i;
  EXPECT_EQ(open_echo("127.0.0.3", &mine2), 101);
  // Past its own share the newcomer's peer is refused like anyone.
  EXPECT_EQ(open_echo("127.0.0.3", &mine3), 503);
  for (int fd : greedy) resetAndClose(fd);
  for (int fd : {mine, mine2, mine3}) resetAndClose(fd);
}

// A page on a foreign name that a rebinding DNS server points at this host
// sends its own name in Host and a matching Origin: nothing that acts or
// reads answers it.
TEST_F(Real, ForeignHostNamesGetNoAnswerThatActsOrReads) {
  const std::string port = std::to_string(server_.port());
  const std::string foreign = "Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  Reply started = server_.request("POST", "/api/test/start", R"({"threads":1})");
  ASSERT_EQ(started.status, 200);
  std::string id = started.body.substr(7, 24);
  struct Case {
    std::string request_line, headers, body;
  } cases[] = {
      {"POST /api/test/start", "", R"({"threads":64})"},
      {"POST /api/test/stop?id=" + id, "", ""},
      {"GET /api/test/status", "", ""},
      {"GET /api/test/series", "", ""},
      {"GET /api/ping", "", ""},
      {"GET /api/system", "", ""},
      {"GET /api/probe", "", ""},
      {"GET /", "", ""},
      {"GET /app.js", "", ""},
      {"GET /x/../", "", ""},
      {"GET /api/test/stream?id=" + id + "&thread=0&dir=both", upgrade, ""},
      {"GET /api/echo", upgrade, ""},
  };
  for (const auto& c : cases) {
    std::string raw = c.request_line + " HTTP/1.1\r\n" + foreign + c.headers +
                      "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    Reply r = parseReply(server_.rawExchange(raw));
    EXPECT_EQ(r.status, 421) << c.request_line;
    EXPECT_NE(r.body.find("host name \"evil.example\" not allowed"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("APP_ALLOWED_HOSTS"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The session was neither stopped nor replaced.
  std::string status = server_.request("GET", "/api/test/status").body;
  EXPECT_NE(status.find("\"id\":\"" + id + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"state\":\"running\""), std::string::npos) << status;

  // The host's own names work as before, the origin rule on top.
  for (std::string host : {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port,
                           "router:" + port, "zandrel.lan:" + port, "NAS.Local.:" + port,
                           std::string("box.home.arpa"), "speed.internal:" + port}) {
    std::string own = "Host: " + host + "\r\nOrigin: http://" + host + "\r\n";
    Reply r = parseReply(server_.rawExchange("GET /api/ping HTTP/1.1\r\n" + own + "\r\n"));
    EXPECT_EQ(r.status, 200) << host;
    int fd = connectLoopback(server_.port());
    sendAll(fd, "GET /api/test/stream?id=" + id + "&thread=0&dir=ul HTTP/1.1\r\n" + own + upgrade + "\r\n");
    EXPECT_EQ(parseReply(readReply(fd)).status, 101) << host;
    ::close(fd);
  }
  Reply stopped = server_.request("POST", "/api/test/stop?id=" + id, "",
                                  "Origin: http://127.0.0.1:" + port + "\r\n");
  EXPECT_EQ(stopped.status, 200);
}

// Resident memory of a process, in kB.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Real, UnfinishedHeadersAreBoundedAndTheirMemoryReturned) {
  // A header past the limit is refused.
  std::string big =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(parseReply(exchange(big)).status, 431);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory means nothing here: the sanitizer's allocator holds freed memory back";
#endif
  long before = rssKb(server_.pid());
  std::vector<int> held;
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(15 * 1024, 'a');
  for (int i = 0; i < 250; ++i) {  // from two peers: more than one peer's share
    int fd = i % 2 == 0 ? connectLoopback(server_.port()) : connectFrom("127.0.0.2", server_.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, part);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long peak = rssKb(server_.pid());
  for (int fd : held) resetAndClose(fd);
  std::this_thread::sleep_for(500ms);
  long after = rssKb(server_.pid());
  ::testing::Test::RecordProperty(
      "rss_kb", std::to_string(before) + "/" + std::to_string(peak) + "/" + std::to_string(after));
  EXPECT_LT(peak - before, 16 * 1024) << before << " " << peak;  // 250 x 15 KiB, with room
  EXPECT_LT(after - before, (peak - before) / 2 + 512) << before << " " << peak << " " << after;
}

TEST(DescriptorLimit, SlowBodiesGiveTheirDescriptorsBackAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of this build opens a pipe to test
  // whether memory is readable before it checks an object's type; with
  // every descriptor taken it cannot, and reports a valid object (the first
  // timeout's error category) as one of no type. The release build runs
  // this test.
  GTEST_SKIP() << "the sanitizer runtime needs a free descriptor for its own checks";
#endif
  testing::ServerProcess server({}, ZANDREL_BINARY, 40);
  std::vector<int> slow;
  for (int i = 0; i < 45; ++i) {
    int fd = connectLoopback(server.port());
    if (fd < 0) continue;
    sendAll(fd, "POST /api/test/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    slow.push_back(fd);
  }
  // The limit is reached: these hold every descriptor until their bodies'
  // limit ends them; then the server answers again without help.
  auto start = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - start < 20s) {
    int fd = connectLoopback(server.port());
    if (fd >= 0) {
      sendAll(fd, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n\r\n");
      served = parseReply(readReply(fd, 2s)).status == 200;
      ::close(fd);
    }
    if (!served) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(served);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  for (int fd : slow) ::close(fd);
}

// The real server with its standard output on a pipe that nobody reads
// until drain() is called; killed on destruction. As with ServerProcess, the
// free port may be taken by another test before the server binds it: a
// server that ended at start is started again on another port.
class StalledStdout {
 public:
  StalledStdout() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testing::freePort();
      child_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{ZANDREL_BINARY},
          testing::ChildOptions{.env = {{"APP_PORT_WEB", std::to_string(port_)}},
                            .out = testing::Output::pipe,
                            .err = testing::Output::null});
      for (int i = 0; i < 1000 && child_->running(); ++i) {
        int fd = connectLoopback(port_);
        if (fd >= 0) {
          ::close(fd);
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (child_->running()) break;  // alive but not listening within 10 s
    }
    throw std::runtime_error("server did not start");
  }
  int port() const { return port_; }
  // Reads the pipe until `want` appears or 5 s pass.
  std::string drainUntil(const std::string& want) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->outPipe(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(child_->outPipe(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> child_;
};

TEST(StalledLog, AStdoutNobodyReadsNeverStopsTheServer) {
  StalledStdout server;
  // Each request is logged with its long path: far more lines than the pipe
  // and the log's queue hold together.
  constexpr int kRequests = 3000;
  std::string path = "/" + std::string(200, 'p');
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  int fd = connectLoopback(server.port());
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) sendAll(fd, request);
  });
  int replies = 0;
  std::string got;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (replies < kRequests && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = got.find("404 page not found\n")) != std::string::npos) {
      ++replies;
      got.erase(0, at + 19);
    }
  }
  sender.join();
  ::close(fd);
  EXPECT_EQ(replies, kRequests);

  // Another client is answered at once.
  int other = connectLoopback(server.port());
  sendAll(other, "GET /api/test/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseReply(readReply(other, 3s)).status, 200);
  ::close(other);

  // Once the pipe is read, the log says how many lines it lost.
  std::string log = server.drainUntil(" log lines dropped\n");
  std::size_t at = log.find("\n[zandrel] ");
  ASSERT_NE(at, std::string::npos) << log.size();
  std::uint64_t dropped = std::stoull(log.substr(at + 11));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(count(log, "[GET] " + path + " ") + dropped, static_cast<std::uint64_t>(kRequests));
}

}  // namespace
}  // namespace zandrel::server
