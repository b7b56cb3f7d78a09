/*
 * Checks how LimitTally turns pairs of TcpCounters readings into shares for link, client and host,
 * plus a verdict. Sending intervals are split by the kernel's busy and limited timers; a receiving
 * interval goes whole to one cause, judged by unread bytes, window, reordering and RTT. Intervals
 * added before an endRound call form one round, and shares() answers once enough time is covered,
 * so the tests add, end the round and then ask.
 */
#include "duplex/limit_share.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::duplex {
namespace {

constexpr std::uint64_t kSec = 1'000'000;  // µs

// A sender's counters grown by these amounts from zero.
TcpCounters sent(std::uint64_t busy_us, std::uint64_t rwnd_us, std::uint64_t sndbuf_us) {
  TcpCounters c;
  c.busy_us = busy_us;
  c.rwnd_limited_us = rwnd_us;
  c.sndbuf_limited_us = sndbuf_us;
  return c;
}

// Shares after one round of one interval, given enough covered time.
records::LimitShares oneSending(const TcpCounters& before, const TcpCounters& after, double wall) {
  LimitTally t;
  t.addSending(before, after, wall);
  t.endRound();
  // The -1 shares and the verdict "none" match no case, so a missing result fails the comparisons
  // instead of reading an empty optional.
  return t.shares(0).value_or(records::LimitShares{"none", -1, -1, -1});
}

TEST(LimitTally, SendingSplitsTheIntervalByTheKernelsTimers) {
  // Shares are fractions of the wall time. With limits beyond busy, 0.9 s and 0.3 s add up to 1.2
  // s against 1 s busy; divided by 1.2 they become 0.75 and 0.25, which leaves the link nothing.
  struct Case {
    const char* name;
    TcpCounters before, after;
    double wall;
    const char* verdict;
    double link, client, host;
  } cases[] = {
      {"busy throughout, nothing holds it: the link", {}, sent(kSec, 0, 0), 1, "link", 1, 0, 0},
      {"the peer's window most of the time", {}, sent(kSec, 800'000, 0), 1, "client", 0.2, 0.8, 0},
      {"mostly nothing to send", {}, sent(100'000, 0, 0), 1, "host", 0.1, 0, 0.9},
      {"its own send buffer", {}, sent(kSec, 0, 600'000), 1, "host", 0.4, 0, 0.6},
      {"the kernel's clock ran ahead of ours", {}, sent(1'200'000, 0, 0), 1, "link", 1, 0, 0},
      {"limits beyond busy are scaled into it", {}, sent(kSec, 900'000, 300'000), 1, "client", 0, 0.75, 0.25},
      {"counted from a non-zero start", sent(5 * kSec, 2 * kSec, 0), sent(7 * kSec, 2 * kSec + 500'000, 0), 2,
       "link", 0.75, 0.25, 0},
      {"a counter that went back counts nothing", sent(5 * kSec, 0, 0), sent(kSec, 0, 0), 1, "host", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::LimitShares s = oneSending(c.before, c.after, c.wall);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_DOUBLE_EQ(s.link, c.link);
    EXPECT_DOUBLE_EQ(s.client, c.client);
    EXPECT_DOUBLE_EQ(s.host, c.host);
  }
}

// A receiver's reading.
TcpCounters received(std::uint64_t bytes, std::uint32_t unread, std::uint32_t wnd, std::uint32_t ooo = 0,
                     std::uint32_t rcv_rtt = 1000, std::uint32_t min_rtt = 1000, bool has_wnd = true) {
  TcpCounters c;
  c.bytes_received = bytes;
  c.unread_bytes = unread;
  c.rcv_wnd = wnd;
  c.has_rcv_wnd = has_wnd;
  c.ooo_packets = ooo;
  c.rcv_rtt_us = rcv_rtt;
  c.min_rtt_us = min_rtt;
  return c;
}

TEST(LimitTally, ReceivingJudgesEachIntervalByTheQueuesAndThePath) {
  // Three packets are already out of order here, so a case that passes 3 again shows no new loss,
  // while 9 means six more.
  const TcpCounters start = received(1000, 0, 65535, 3);
  // An RTT of 2000 µs against an unloaded 1000 counts as a queue, 1900 does not. An unloaded RTT
  // of 0 means unknown, so even 5000 does not blame the link.
  struct Case {
    const char* name;
    TcpCounters after;
    const char* verdict;  // of this one interval
  } cases[] = {
      {"more unread than the window offered: the host", received(9000, 200'000, 30'000), "host"},
      {"unread but within the window", received(9000, 20'000, 300'000, 3), "client"},
      {"no window known: never the host", received(9000, 200'000, 0, 3, 1000, 1000, false), "client"},
      {"nothing arrived: cannot say", received(1000, 0, 65535, 3), "unknown"},
      {"arrivals out of order: losses on the path", received(9000, 0, 65535, 9), "link"},
      {"a queue on the path: RTT twice the unloaded one", received(9000, 0, 65535, 3, 2000, 1000), "link"},
      {"a little queueing is no queue", received(9000, 0, 65535, 3, 1900, 1000), "client"},
      {"no unloaded RTT known", received(9000, 0, 65535, 3, 5000, 0), "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitTally t;
    t.addReceiving(start, c.after, 1);
    t.endRound();
    // A minimum of 0 s lets this single second be judged; the default would give no shares yet.
    auto s = t.shares(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->verdict, c.verdict);
  }
}

TEST(LimitTally, CoveredTimeIsTheSessionsNotTheSumOfItsStreams) {
  LimitTally t;
  // Four streams a round, half a second each: 2 s of streams, 0.5 s covered.
  for (int i = 0; i < 4; ++i) t.addSending({}, sent(500'000, 0, 0), 0.5);
  t.endRound();
  EXPECT_DOUBLE_EQ(t.seconds(), 0.5);
  EXPECT_FALSE(t.shares()) << "no verdict before 2 s";
  for (int round = 0; round < 3; ++round) {
    t.addSending({}, sent(500'000, 0, 0), 0.5);
    t.addSending({}, sent(250'000, 0, 0), 0.25);  // a stream read late: the round is its longest
    t.endRound();
  }
  // The first round gives 0.5 s and the three later ones 0.5 s each. Summing the streams would
  // give 4.25 s.
  EXPECT_DOUBLE_EQ(t.seconds(), 2.0);
  auto s = t.shares();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->verdict, "link");
  t.endRound();  // a round without any stream covers nothing
  EXPECT_DOUBLE_EQ(t.seconds(), 2.0);
}

TEST(LimitTally, UnknownWinsOnlyWhenItOutweighsEveryCause) {
  const TcpCounters start = received(1000, 0, 65535);
  LimitTally t;
  t.addReceiving(start, received(1000, 0, 65535), 1.5);      // silent: unknown
  t.addReceiving(start, received(9000, 100, 65535, 1), 1.0);  // link
  t.endRound();
  t.addReceiving(start, received(9000, 100, 65535), 1.0);  // client
  t.endRound();
  // Of 3.5 s in all, unknown holds 1.5 against 1 for link and 1 for client, so it wins. The link
  // second added below brings link to 2, which outweighs the 1.5.
  auto s = t.shares();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->verdict, "unknown");
  EXPECT_DOUBLE_EQ(s->link, 0.286);  // 1 of 3.5 s, to three places
  EXPECT_DOUBLE_EQ(s->client, 0.286);
  EXPECT_DOUBLE_EQ(s->host, 0);
  t.addReceiving(start, received(9000, 0, 65535, 1), 1.0);  // link again
  t.endRound();
  EXPECT_EQ(t.shares()->verdict, "link");
}

TEST(LimitTally, NoIntervalNoShares) {
  LimitTally t;
  // Wall times of zero and below are dropped, so even a minimum of 0 s yields no shares at the
  // end.
  t.addSending({}, sent(kSec, 0, 0), 0);
  t.addReceiving({}, received(9000, 0, 1), -1);
  t.endRound();
  EXPECT_EQ(t.seconds(), 0);
  EXPECT_FALSE(t.shares(0));
}

}  // namespace
}  // namespace zandrel::duplex
