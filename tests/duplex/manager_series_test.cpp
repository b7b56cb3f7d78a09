// The manager's per-second series and host-side RTT figures, on a fake
// clock with the monitor's ticks simulated: which sessions stay readable,
// what the status record carries and when.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cfg/limits.h"
#include "duplex/manager.h"
#include "duplex/manager_harness.h"

namespace zandrel::duplex {
namespace {

using testing::Harness;
using testing::json;
using testing::kMsg;

TEST(ManagerSeries, OneSecondPointsWhoseSumIsTheSnapshotsBytes) {
  Harness h;
  SeriesRecord r;
  EXPECT_EQ(h.m.series("", &r), make_error_code(Error::session_not_found));  // before any start
  h.start(2);
  h.m.streamOpened(h.id);
  for (int ms = 100; ms <= 3000; ms += 100) {
    h.runTo(ms);
    h.m.addBytes(h.id, kMsg, 262144);
  }
  h.runTo(3500);
  ASSERT_FALSE(h.m.series("", &r));
  EXPECT_EQ(r.id, h.id);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.threads, 2);
  EXPECT_EQ(r.started_at, h.at(0));
  EXPECT_EQ(r.interval_seconds, 1);
  ASSERT_EQ(r.points.size(), 3u);  // [3, 4) is not complete yet
  // The tick due at 1000 ms comes before the report of that instant, which
  // counts in the next interval.
  EXPECT_EQ(r.points[0].download_bytes, 9 * kMsg);
  EXPECT_EQ(r.points[1].download_bytes, 10 * kMsg);
  EXPECT_EQ(r.points[2].upload_bytes, 10 * 262144);
  EXPECT_EQ(r.snapshot.download_bytes, 30 * kMsg);

  h.advanceTo(4000);
  ASSERT_FALSE(h.m.stop(h.id));
  ASSERT_FALSE(h.m.series(h.id, &r));
  EXPECT_EQ(r.state, "stopped");
  ASSERT_EQ(r.points.size(), 4u);
  std::int64_t dl = 0, ul = 0;
  for (const SeriesPoint& p : r.points) {
    dl += p.download_bytes;
    ul += p.upload_bytes;
  }
  EXPECT_EQ(dl, r.snapshot.download_bytes);
  EXPECT_EQ(ul, r.snapshot.upload_bytes);
  EXPECT_EQ(r.snapshot.events.back().type, "stopped");
}

TEST(ManagerSeries, TheCurrentSessionAndFourBeforeItAreKept) {
  Harness h;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    h.start(i + 1);
    ids.push_back(h.id);
    h.m.streamOpened(h.id);
    h.m.addBytes(h.id, kMsg * (i + 1), 0);
    h.runTo(1000);
    ASSERT_FALSE(h.m.stop(h.id));
  }
  SeriesRecord r;
  EXPECT_EQ(h.m.series(ids[0], &r), make_error_code(Error::session_not_found));
  for (int i = 1; i < 6; ++i) {
    ASSERT_FALSE(h.m.series(ids[i], &r)) << i;
    EXPECT_EQ(r.id, ids[i]);
    EXPECT_EQ(r.threads, i + 1);
    EXPECT_EQ(r.state, "stopped");
    EXPECT_EQ(r.snapshot.download_bytes, kMsg * (i + 1));
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.points[0].download_bytes, kMsg * (i + 1));
  }
  ASSERT_FALSE(h.m.series("", &r));
  EXPECT_EQ(r.id, ids[5]);  // without an id: the latest
  EXPECT_EQ(h.m.series("not-a-session", &r), make_error_code(Error::session_not_found));

  // A new start: the one that was current is now among the four.
  h.start();
  ASSERT_FALSE(h.m.series("", &r));
  EXPECT_EQ(r.state, "running");
  EXPECT_TRUE(r.points.empty());
  EXPECT_EQ(h.m.series(ids[1], &r), make_error_code(Error::session_not_found));
  EXPECT_FALSE(h.m.series(ids[5], &r));
}

TEST(ManagerRtt, StatusCarriesTheStreamsFiguresOnceThereAreAnyAndKeepsThemAfterTheStop) {
  Harness h;
  h.start();
  h.runTo(500);
  std::string body = json(h.m.snapshot());
  EXPECT_EQ(body.find("rtt_"), std::string::npos) << body;

  auto down = std::make_shared<ReadingCell>(), up = std::make_shared<ReadingCell>();
  auto stale = std::make_shared<ReadingCell>();
  int refreshed = 0;
  down->publish({24000, 0, 1500});
  up->publish({0, 31000, 1200});
  stale->publish({1, 1, 1});
  auto e1 = h.m.readingBoard().enroll(h.id, true, false, down, [&] { ++refreshed; });
  auto e2 = h.m.readingBoard().enroll(h.id, false, true, up, {});
  auto e3 = h.m.readingBoard().enroll("an-earlier-session", true, true, stale, {});
  h.runTo(750);
  EXPECT_EQ(refreshed, 1);
  body = json(h.m.snapshot());
  EXPECT_NE(body.find(R"("events":[{"type":"started","at":")"), std::string::npos);
  EXPECT_NE(body.find(R"(}],"rtt_download_ms":24,"rtt_upload_ms":31,"rtt_idle_ms":1.2})"),
            std::string::npos)
      << body;

  // The streams go: the last figures stay, also through the stop.
  e1.reset();
  e2.reset();
  h.runTo(1250);
  ASSERT_FALSE(h.m.stop(h.id));
  Snapshot s = h.m.snapshot();
  EXPECT_EQ(s.rtt_download_ms, 24.0);
  EXPECT_EQ(s.rtt_upload_ms, 31.0);
  EXPECT_EQ(s.rtt_idle_ms, 1.2);
  SeriesRecord r;
  ASSERT_FALSE(h.m.series("", &r));
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].rtt_download_ms, 24.0);
  EXPECT_EQ(r.points[0].rtt_upload_ms, 31.0);

  h.start();  // a new session starts without figures
  EXPECT_EQ(json(h.m.snapshot()).find("rtt_"), std::string::npos);
}

// Streams whose counters move with the fake clock on every refresh: the
// download held by the peer's window 80 % of the time, the upload arriving
// with losses on the path.
TEST(ManagerLimits, StatusJudgesEachDirectionAfterTwoSecondsAndKeepsItUntilTheNextStart) {
  Harness h;
  h.start();
  auto down = std::make_shared<ReadingCell>(), up = std::make_shared<ReadingCell>();
  TcpReading d, u;
  u.counters.has_rcv_wnd = true;
  u.counters.rcv_wnd = 65535;
  auto move_down = [&] {
    d.at_ns = h.clock.now().mono_ns;
    d.counters.busy_us += 250'000;
    d.counters.rwnd_limited_us += 200'000;
    down->publishReading(d);
  };
  auto move_up = [&] {
    u.at_ns = h.clock.now().mono_ns;
    u.counters.bytes_received += 100'000;
    u.counters.ooo_packets += 1;
    up->publishReading(u);
  };
  move_down();
  move_up();
  auto e1 = h.m.readingBoard().enroll(h.id, true, false, down, move_down);
  auto e2 = h.m.readingBoard().enroll(h.id, false, true, up, move_up);
  h.runTo(2000);  // the first tick only sees a first reading: 1.75 s covered
  EXPECT_FALSE(h.m.snapshot().limited_by) << json(h.m.snapshot());
  h.runTo(2250);
  const std::string body = json(h.m.snapshot());
  EXPECT_NE(body.find(R"("limited_by":{"download":{"verdict":"client","link":0.2,"client":0.8,"host":0},)"
                      R"("upload":{"verdict":"link","link":1,"client":0,"host":0}}})"),
            std::string::npos)
      << body;

  e1.reset();
  e2.reset();
  ASSERT_FALSE(h.m.stop(h.id));
  EXPECT_TRUE(h.m.snapshot().limited_by);
  h.start();
  EXPECT_FALSE(h.m.snapshot().limited_by);
}

// Only the direction a session's streams carry is judged.
TEST(ManagerLimits, ADirectionNotTestedIsAbsent) {
  Harness h;
  h.start();
  auto down = std::make_shared<ReadingCell>();
  TcpReading d;
  auto move_down = [&] {
    d.at_ns = h.clock.now().mono_ns;
    d.counters.busy_us += 50'000;  // mostly nothing to send
    down->publishReading(d);
  };
  move_down();
  auto e = h.m.readingBoard().enroll(h.id, true, false, down, move_down);
  h.runTo(3000);
  auto s = h.m.snapshot();
  ASSERT_TRUE(s.limited_by);
  ASSERT_TRUE(s.limited_by->download);
  EXPECT_EQ(s.limited_by->download->verdict, "host");
  EXPECT_DOUBLE_EQ(s.limited_by->download->host, 0.8);
  EXPECT_FALSE(s.limited_by->upload);
}

// A stream to a peer on this host, busy all the time and held by nothing:
// there is no link, and the time is a CPU's, the host's while the probe
// shows its threads waiting for one.
TEST(ManagerLimits, WithoutALinkTheTimeIsTheHostsWhileItsThreadsWaitForACpu) {
  for (bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "threads waiting" : "threads running");
    Harness h;
    ThreadTimes cpu;
    h.m.setCpuProbe([&] {  // once a 250 ms tick
      cpu.run_ns += 10'000'000;
      if (starved) cpu.wait_ns += 200'000'000;
      return std::optional<ThreadTimes>(cpu);
    });
    h.start();
    auto down = std::make_shared<ReadingCell>();
    TcpReading d;
    d.counters.local_peer = true;
    auto move_down = [&] {
      d.at_ns = h.clock.now().mono_ns;
      d.counters.busy_us += 250'000;
      down->publishReading(d);
    };
    move_down();
    auto e = h.m.readingBoard().enroll(h.id, true, false, down, move_down);
    h.runTo(3000);
    auto s = h.m.snapshot();
    ASSERT_TRUE(s.limited_by && s.limited_by->download);
    EXPECT_EQ(s.limited_by->download->verdict, starved ? "host" : "client");
    EXPECT_EQ(s.limited_by->download->link, 0);
  }
}

}  // namespace
}  // namespace zandrel::duplex
