// The log writer that a stalled reader cannot stop, the escaping of peer
// text in log lines, and the rate limit on connection-error lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/line_log.h"

namespace zandrel::server {
namespace {

using namespace std::chrono_literals;

// Reads from fd until `want` appears or 5 s pass; returns all it read.
std::string readUntil(int fd, const std::string& want) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LineLog, AStalledReaderDropsLinesWithACountAndNeverBlocksTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
  {
    LineLog log(fds[1], 1024);
    std::string line(99, 'x');
    line += '\n';
    // Far more than the pipe and the queue hold; nobody reads yet.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) log.write(line);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "write waited for the pipe";

    log.write("after\n");
    // Read until every line is accounted for: written whole, or counted in a
    // "dropped" line (which may come between written lines, wherever the
    // writer caught up for a moment).
    std::string got;
    std::uint64_t whole = 0, dropped = 0, other = 0;
    bool after = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (whole + dropped + (after ? 1 : 0) < 2001 &&
           std::chrono::steady_clock::now() < deadline) {
      got += readUntil(fds[0], "\n");
      std::size_t nl;
      while ((nl = got.find('\n')) != std::string::npos) {
        std::string l = got.substr(0, nl + 1);
        got.erase(0, nl + 1);
        if (l == line) {
          ++whole;
        } else if (l == "after\n") {
          after = true;
        } else if (l.rfind("[zandrel] ", 0) == 0 &&
                   l.find(" log lines dropped\n") != std::string::npos) {
          dropped += std::stoull(l.substr(10));
        } else {
          ++other;
        }
      }
    }
    EXPECT_EQ(whole + dropped + (after ? 1 : 0), 2001u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(got, "");

    // Once it can write again, new lines go through.
    log.write("later\n");
    EXPECT_NE(readUntil(fds[0], "later\n").find("later\n"), std::string::npos);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineLog, LinesKeepTheirOrderAndTheCountStandsWhereTheyWereLost) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  {
    LineLog log(fds[1], 4200);
    std::string filler(4096, 'f');
    filler.back() = '\n';
    log.write(filler);  // fills the pipe; the writer then waits on it
    std::this_thread::sleep_for(100ms);
    log.write("a\n");  // taken by the writer, which waits on the pipe
    std::string b(3999, 'b');
    b += '\n';
    for (int i = 0; i < 10; ++i) log.write(b);  // one fits the queue, the rest are dropped
    std::string got = readUntil(fds[0], "dropped\n");
    log.write("c\n");
    got += readUntil(fds[0], "c\n");
    ASSERT_GE(got.size(), filler.size()) << got;
    std::string tail = got.substr(filler.size());
    EXPECT_EQ(tail, "a\n" + b + "[zandrel] 9 log lines dropped\nc\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LogEscaping, PeerTextCannotSplitOrForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/ping", "/api/ping"},
      {"/a\nb", "/a\\x0ab"},
      {"/a\r\n[GET] / 1.2.3.4:5 1ms", "/a\\x0d\\x0a[GET] / 1.2.3.4:5 1ms"},
      {"/\x1b[31mred", "/\\x1b[31mred"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/del\x7f", "/del\\x7f"},
      {"/back\\slash", "/back\\x5cslash"},
      {"/\xe6\xb5\x8b\xe8\xaf\x95", "/\xe6\xb5\x8b\xe8\xaf\x95"},  // UTF-8 text stays
      {"/\xc2\x9b"
       "31m",
       "/\\xc2\\x9b31m"},            // C1 control (CSI)
      {"/\xff\xfe", "/\\xff\\xfe"},  // not UTF-8
      {"/\xe6\xb5", "/\\xe6\\xb5"},  // cut sequence
      {"/\xc0\xaf", "/\\xc0\\xaf"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.out;
}

TEST(LineRateLimit, OneLinePerIntervalAndTheRestCounted) {
  FakeClock clock;
  LineRateLimit limit(clock, 1s);
  EXPECT_EQ(limit.admit("e1\n"), "e1\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limit.admit("e\n"), "");
  clock.advance(999ms);
  EXPECT_EQ(limit.admit("e\n"), "");
  clock.advance(1ms);
  EXPECT_EQ(limit.admit("e2\n"), "e2 (6 similar lines suppressed)\n");
  clock.advance(5s);
  EXPECT_EQ(limit.admit("e3\n"), "e3\n");
}

}  // namespace
}  // namespace zandrel::server
