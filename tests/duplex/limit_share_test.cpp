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
  const TcpCounters start = received(1000, 0, 65535, 3);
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
      {"a queue on the path: RTT twice the unloaded one", received(9000, 0, 65535, 3, 4000, 2000), "link"},
      {"a little queueing is no queue", received(9000, 0, 65535, 3, 3800, 2000), "client"},
      {"twice, but within the timestamps' millisecond", received(9000, 0, 65535, 3, 2900, 1000), "client"},
      {"no unloaded RTT known", received(9000, 0, 65535, 3, 5000, 0), "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitTally t;
    t.addReceiving(start, c.after, 1);
    t.endRound();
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

// Readings of one stream 250 ms apart, taken (with ss) from the runs in
// docs/figures.md: what each setup shows the kernel's counters, and where
// the plain reading of them went wrong.
struct Measured {
  const char* name;
  TcpCounters before, after;
  double wall;
  bool host_starved;
  const char* verdict;
};

TcpCounters sending(std::uint64_t busy_ms, std::uint64_t rwnd_ms, std::uint64_t acked, double delivery_mbps,
                    bool local = false) {
  TcpCounters c = sent(busy_ms * 1000, rwnd_ms * 1000, 0);
  c.bytes_acked = acked;
  c.delivery_rate = static_cast<std::uint64_t>(delivery_mbps * 1e6 / 8);
  c.local_peer = local;
  return c;
}

TcpCounters receiving(std::uint64_t bytes, std::uint32_t ooo, std::uint32_t rcv_rtt_us, std::uint32_t min_rtt_us,
                      std::uint32_t silent_ms, bool local = false) {
  TcpCounters c = received(bytes, 0, 3'000'000, ooo, rcv_rtt_us, min_rtt_us);
  c.last_data_recv_ms = silent_ms;
  c.local_peer = local;
  return c;
}

TEST(LimitTally, MeasuredReadingsOfEachSetup) {
  const Measured cases[] = {
      // Behind a 50 Mbit/s token bucket: the stream moves what the path
      // delivers, 12.5 Mbit/s of the four streams' 50.
      {"download through a 50 Mbit/s bottleneck", sending(4860, 0, 6'296'033, 12.09),
       sending(5116, 0, 6'698'577, 12.66), 0.258, false, "link"},
      // A client held to 5 % of a core: busy all the time, never held by its
      // window, but it drops what arrives while it is off the CPU and ACKs
      // late; the kernel's rate sample reaches 71 Gbit/s while it runs, and
      // the stream moved 0.9 Gbit/s. The link was 0.99 of it before.
      {"download to a client starved of CPU", sending(3768, 164, 313'632'287, 224.9),
       sending(4024, 164, 341'574'581, 71'610), 0.257, false, "client"},
      {"the same with this host short of CPU", sending(3768, 164, 313'632'287, 224.9),
       sending(4024, 164, 341'574'581, 71'610), 0.257, true, "host"},
      // On loopback the congestion time is the other process's CPU: no link.
      {"download on loopback", sending(0, 0, 0, 39'551, true), sending(130, 0, 360'000'000, 39'551, true), 0.256,
       false, "client"},
      // The receive RTT 58 ms over an unloaded 0.025 ms: a queue.
      {"upload through a 50 Mbit/s bottleneck", receiving(7'956'999, 281, 56'101, 25, 0),
       receiving(8'682'447, 281, 58'000, 25, 12), 0.258, false, "link"},
      // A client held to 5 % of a core: its bursts overflow this host's
      // input (out-of-order arrivals) and its gaps inflate the receive RTT
      // (22.8 ms over 0.009), but it had sent nothing for 52 ms.
      {"upload from a client starved of CPU", receiving(222'349'577, 136, 1000, 9, 0),
       receiving(242'496'389, 315, 22'812, 9, 52), 0.268, false, "client"},
      // Timestamps in whole milliseconds: 1 ms over 6 µs is no queue, and
      // the drops of a loopback's backlog are no path's losses.
      {"upload on loopback", receiving(10'306'215'432, 107, 1000, 6, 4, true),
       receiving(10'767'220'840, 109, 1000, 6, 0, true), 0.256, false, "client"},
      {"upload on loopback, this host short of CPU", receiving(10'306'215'432, 107, 1000, 6, 4, true),
       receiving(10'767'220'840, 109, 1000, 6, 0, true), 0.256, true, "host"},
      {"upload between namespaces, no link's queue", receiving(10'306'215'432, 0, 1000, 6, 4),
       receiving(10'767'220'840, 0, 1000, 6, 0), 0.256, false, "client"},
  };
  for (const Measured& c : cases) {
    SCOPED_TRACE(c.name);
    LimitTally t;
    if (c.before.busy_us || c.after.busy_us || c.after.bytes_acked)
      t.addSending(c.before, c.after, c.wall, c.host_starved);
    else
      t.addReceiving(c.before, c.after, c.wall, c.host_starved);
    t.endRound();
    auto s = t.shares(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->verdict, c.verdict) << "link " << s->link << ", client " << s->client << ", host " << s->host;
  }
}

TEST(LimitTally, CongestionTimeIsTheLinksAsFarAsThePathsRateCarriedIt) {
  // 1 s busy, nothing held it; 50 MB acked against the rate samples given.
  struct Case {
    const char* name;
    double before_mbps, after_mbps;
    std::uint64_t acked;
    double link;
  } cases[] = {
      {"moved at the delivery rate", 400, 400, 50'000'000, 1},
      {"moved faster than one low sample", 100, 400, 50'000'000, 1},
      {"moved a quarter of it", 1600, 1600, 50'000'000, 0.25},
      {"no rate sample: the link's, as before", 0, 0, 50'000'000, 1},
      {"nothing acked: cannot say, the link's", 400, 400, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitTally t;
    t.addSending(sending(0, 0, 0, c.before_mbps), sending(1000, 0, c.acked, c.after_mbps), 1);
    t.endRound();
    auto s = t.shares(0);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->link, c.link);
    EXPECT_DOUBLE_EQ(s->client, 1 - c.link);
  }
}

}  // namespace
}  // namespace zandrel::duplex
