// The session's lifecycle, its errors and its snapshot, on a fake clock.
#include "duplex/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <limits>
#include <thread>

#include "duplex/manager_harness.h"
#include "duplex/records_tz.h"

namespace zandrel::duplex {
namespace {

using testing::Harness;
using testing::json;
using testing::kMsg;
using testing::mbpsOver;
using testing::ScopedTZ;


// Overloads the harness's json, which takes a whole Snapshot, so that a single event can be
// compared as text.
std::string json(const Event& e) {
  JsonWriter w;
  writeJson(w, e);
  return w.str();
}

TEST(Manager, ErrorsHaveTheirTexts) {
  EXPECT_EQ(make_error_code(Error::threads_out_of_range).message(),
            "threads must be between 1 and 64");
  EXPECT_EQ(ErrTestAlreadyRunning.message(), "test already running");
  EXPECT_EQ(make_error_code(Error::session_not_found).message(), "session not found");
  EXPECT_EQ(ErrTestAlreadyRunning, make_error_code(Error::test_already_running));
  // Error codes compare by category as well as by value, so the manager's own code never equals
  // one from the generic category.
  EXPECT_NE(ErrTestAlreadyRunning, std::make_error_code(std::errc::device_or_resource_busy));
}

TEST(Manager, ValidateThreadsRange) {
  // The two neighbours of the valid range, a negative count and both ends of the 64-bit type.
  const std::int64_t bad[] = {0, -1, 65, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t n : bad) {
    EXPECT_EQ(validateThreads(n), make_error_code(Error::threads_out_of_range)) << n;
  }
  for (std::int64_t n : {1, 2, 64}) EXPECT_FALSE(validateThreads(n)) << n;
}

TEST(Manager, StartWithBadCountChangesNothing) {
  Harness h;
  // Preset values show that a refused start leaves the caller's Session as it was.
  Session s{"untouched", 9};
  EXPECT_EQ(h.m.start(65, &s), make_error_code(Error::threads_out_of_range));
  EXPECT_EQ(s.id, "untouched");
  EXPECT_EQ(h.m.snapshot().state, "idle");
  EXPECT_TRUE(h.launched.empty());
}

TEST(Manager, TickPeriodIsAThirdOfTheIdleTimeoutWithinBounds) {
  using std::chrono::milliseconds;
  // The period is the idle timeout divided by three, then held between 10 and 250 ms: 5 s gives
  // 1666 ms and is cut to 250, 600 ms gives 200, and 3 ms gives 1 and is raised to 10. The last
  // case shows the division rounding down to whole nanoseconds.
  struct Case {
    Duration idle, want;
  } cases[] = {
      {std::chrono::seconds(5), milliseconds(250)},
      {milliseconds(750), milliseconds(250)},
      {milliseconds(600), milliseconds(200)},
      {milliseconds(30), milliseconds(10)},
      {milliseconds(3), milliseconds(10)},
      {Duration(0), milliseconds(10)},
      {Duration(-5), milliseconds(10)},
      {Duration(1000), milliseconds(10)},
      {std::chrono::nanoseconds(100000001), std::chrono::nanoseconds(33333333)},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    EXPECT_EQ(Manager(clock, c.idle).tickPeriod(), c.want) << c.idle.count();
  }
}

TEST(Manager, SnapshotBeforeStart) {
  Harness h;
  // An idle manager's body has no id, started_at or interrupted_at members, and its events are
  // null rather than an empty list.
  EXPECT_EQ(json(h.m.snapshot()),
            R"({"state":"idle","threads":0,"active_streams":0,"elapsed_seconds":0,)"
            R"("download_bytes":0,"upload_bytes":0,"download_mbps":0,"upload_mbps":0,)"
            R"("last_download_mbps":0,"last_upload_mbps":0,"peak_download_mbps":0,)"
            R"("peak_upload_mbps":0,"average_download_mbps":0,"average_upload_mbps":0,)"
            R"("events":null})");
  // Nothing stream-side acts before a start.
  for (const char* id : {"", "x"}) {
    // The empty id must not match the idle manager, which has no id of its own yet.
    EXPECT_FALSE(h.m.validSession(id));
    // An unknown id gets a signal that has already fired, so a stream waiting on it ends at once
    // instead of hanging.
    EXPECT_TRUE(h.m.sessionDone(id)->isFired());
    EXPECT_EQ(h.m.stop(id), make_error_code(Error::session_not_found));
    h.m.streamOpened(id);
    h.m.addBytes(id, kMsg, 0);
  }
  EXPECT_EQ(h.m.snapshot().active_streams, 0);
  EXPECT_EQ(h.m.snapshot().download_bytes, 0);
}

TEST(Manager, StartGivesSessionStartedEventAndLaunchesMonitor) {
  ScopedTZ tz("UTC");
  Harness h;
  // The fake clock begins at 22:13:20, so this start falls at 21.5 s; the time is written without
  // trailing zeros.
  h.clock.advance(std::chrono::milliseconds(1500));
  Session s;
  ASSERT_FALSE(h.m.start(8, &s));
  ASSERT_EQ(s.id.size(), 24u);
  for (char c : s.id) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << s.id;
  EXPECT_EQ(s.threads, 8);

  Snapshot snap = h.m.snapshot();
  EXPECT_EQ(snap.id, s.id);
  EXPECT_EQ(snap.state, "running");
  EXPECT_EQ(snap.threads, 8);
  EXPECT_EQ(snap.started_at, "2023-11-14T22:13:21.5Z");
  ASSERT_EQ(snap.events.size(), 1u);
  EXPECT_EQ(json(snap.events[0]), R"({"type":"started","at":"2023-11-14T22:13:21.5Z"})");

  ASSERT_EQ(h.launched.size(), 1u);
  // The monitor and the session's streams are given the same signal object, so one firing ends
  // them both.
  EXPECT_EQ(h.launched[0], h.m.sessionDone(s.id));
  EXPECT_FALSE(h.launched[0]->isFired());
  EXPECT_TRUE(h.m.validSession(s.id));
}

TEST(Manager, StartsWithATimeOfDayIdWhenTheRandomSourceFails) {
  ScopedTZ tz("UTC");
  // The source reports failure, which must not stop the session from starting.
  Harness h(std::chrono::seconds(5), [](unsigned char*, std::size_t) { return false; });
  h.clock.advance(std::chrono::microseconds(123456));
  h.start();
  // The id is the time of day with each character written as its hex byte: "2" is 32, "1" is 31
  // and the dot is 2e. The clock stands 123456 µs past 22:13:20.
  EXPECT_EQ(h.id, "3232313332302e313233343536");  // "221320.123456"
  EXPECT_EQ(h.m.snapshot().state, "running");
  EXPECT_TRUE(h.m.validSession(h.id));
}

// A whole session, interrupted and stopped, as the status endpoint writes it.
TEST(Manager, StoppedSessionJsonByteForByte) {
  ScopedTZ tz("UTC");
  Harness h(std::chrono::seconds(5), [](unsigned char* buf, std::size_t len) {
    // Byte i is 0x11 times i, so the twelve bytes 00, 11, 22 up to bb spell out the id expected
    // below.
    for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0x11 * i);
    return true;
  });
  h.start(4);
  h.m.streamOpened(h.id);
  // No tick is due before 250 ms, so both reports fall into the first sample.
  h.runTo(100);
  h.m.addBytes(h.id, kMsg, 0);
  h.runTo(150);
  h.m.addBytes(h.id, 0, testing::kBlock);
  h.runTo(400);
  h.m.streamClosed(h.id);
  h.runTo(1500);  // interrupted at 400, declared at 1000
  ASSERT_FALSE(h.m.stop(h.id));
  // Moving on after the stop shows that elapsed_seconds stays at 1.5.
  h.runTo(9000);
  // The peaks come from the first tick: 4194304 bytes in 250 ms are 134.217728 Mbps. The averages
  // divide by the 400 ms before the interruption, which gives 83.88608. The current rates are 0 by
  // the stop, while the last_ figures and the events keep the earlier ones.
  EXPECT_EQ(json(h.m.snapshot()),
            R"({"id":"00112233445566778899aabb","state":"stopped","threads":4,)"
            R"("active_streams":0,"started_at":"2023-11-14T22:13:20Z",)"
            R"("interrupted_at":"2023-11-14T22:13:20.4Z","elapsed_seconds":1.5,)"
            R"("download_bytes":4194304,"upload_bytes":262144,"download_mbps":0,)"
            R"("upload_mbps":0,"last_download_mbps":134.217728,"last_upload_mbps":8.388608,)"
            R"("peak_download_mbps":134.217728,"peak_upload_mbps":8.388608,)"
            R"("average_download_mbps":83.88608,"average_upload_mbps":5.24288,)"
            R"("events":[{"type":"started","at":"2023-11-14T22:13:20Z"},)"
            R"({"type":"interrupted","at":"2023-11-14T22:13:20.4Z",)"
            R"("download_mbps":134.217728,"upload_mbps":8.388608},)"
            R"({"type":"stopped","at":"2023-11-14T22:13:21.5Z",)"
            R"("download_mbps":134.217728,"upload_mbps":8.388608}]})");
}

TEST(Manager, StartWhileLiveFailsAndLeavesTheSessionAlone) {
  Harness h;
  h.start();
  h.runTo(100);
  h.m.streamOpened(h.id);
  // Bytes and a stream that has come and gone give the session something a wrongful reset would
  // wipe.
  h.m.addBytes(h.id, kMsg, 0);
  h.m.streamClosed(h.id);
  h.runTo(400);
  const std::string running = json(h.m.snapshot());
  Session s{"kept", 1};
  // The clock does not move between the two snapshots, so equal text means that the refused start
  // changed nothing.
  EXPECT_EQ(h.m.start(1, &s), ErrTestAlreadyRunning);
  EXPECT_EQ(s.id, "kept");
  EXPECT_EQ(json(h.m.snapshot()), running);

  h.runTo(1000);
  ASSERT_EQ(h.m.snapshot().state, "interrupted");
  const std::string interrupted = json(h.m.snapshot());
  // A refused start writes no Session, so null will do here. The count of 64 is valid, which
  // leaves the live session as the reason for the refusal.
  EXPECT_EQ(h.m.start(64, nullptr), ErrTestAlreadyRunning);
  EXPECT_EQ(json(h.m.snapshot()), interrupted);
  EXPECT_EQ(h.launched.size(), 1u);
}

TEST(Manager, StartAfterStopBeginsAfresh) {
  Harness h;
  h.start();
  const std::string first = h.id;
  h.m.streamOpened(h.id);
  h.m.streamOpened(h.id);
  h.runTo(100);
  // Fills the counters, rates and interruption of the first session, so that the zeros checked
  // below must come from the new start.
  h.m.addBytes(h.id, kMsg, kMsg);
  h.m.streamClosed(h.id);
  h.m.streamClosed(h.id);
  h.runTo(1000);  // interrupted at 100
  ASSERT_FALSE(h.m.stop(h.id));
  h.runTo(2000);
  h.start(2);
  ASSERT_NE(h.id, first);

  Snapshot s = h.m.snapshot();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.threads, 2);
  EXPECT_EQ(s.active_streams, 0);
  EXPECT_EQ(s.download_bytes, 0);
  EXPECT_EQ(s.upload_bytes, 0);
  EXPECT_EQ(s.last_download_mbps, 0);
  EXPECT_EQ(s.peak_upload_mbps, 0);
  EXPECT_EQ(s.interrupted_at, "");
  EXPECT_EQ(s.elapsed_seconds, 0);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].type, "started");

  ASSERT_EQ(h.launched.size(), 2u);
  // The first session's signal was fired by its stop; the second start brings a fresh one and does
  // not reuse it.
  EXPECT_TRUE(h.launched[0]->isFired());
  EXPECT_FALSE(h.launched[1]->isFired());
  // The old id now finds nothing and its streams end at once.
  EXPECT_EQ(h.m.stop(first), make_error_code(Error::session_not_found));
  EXPECT_FALSE(h.m.validSession(first));
  EXPECT_TRUE(h.m.sessionDone(first)->isFired());
  // A late report from a stream of the old session must not be counted in the new one.
  h.m.streamOpened(first);
  EXPECT_EQ(h.m.snapshot().active_streams, 0);
}

TEST(Manager, StopWithAWrongIdIsNotFound) {
  Harness h;
  h.start();
  // Ids must match whole: empty, foreign, one character short and one trailing space are all
  // refused.
  for (std::string id : {std::string(), std::string("nope"), h.id.substr(1), h.id + " "}) {
    EXPECT_EQ(h.m.stop(id), make_error_code(Error::session_not_found)) << id;
  }
  EXPECT_EQ(h.m.snapshot().state, "running");
  EXPECT_FALSE(h.launched[0]->isFired());
}

TEST(Manager, StoppedFiguresStayFrozen) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.m.streamOpened(h.id);
  h.runTo(100);
  h.m.addBytes(h.id, kMsg, 0);
  h.runTo(500);
  ASSERT_FALSE(h.m.stop(h.id));
  EXPECT_TRUE(h.launched[0]->isFired());
  EXPECT_TRUE(h.m.sessionDone(h.id)->isFired());
  EXPECT_FALSE(h.m.validSession(h.id));

  const std::string first = json(h.m.snapshot());
  Snapshot s = h.m.snapshot();
  EXPECT_EQ(s.id, h.id);
  EXPECT_EQ(s.state, "stopped");
  // The stop does not clear the stream count: two were opened and neither has closed, so 2 is what
  // stays frozen.
  EXPECT_EQ(s.active_streams, 2);
  EXPECT_DOUBLE_EQ(s.elapsed_seconds, 0.5);
  EXPECT_DOUBLE_EQ(s.average_download_mbps, mbpsOver(kMsg, 500));

  // The harness keeps ticking the monitor up to 60 s, so this also shows that late ticks leave a
  // stopped session alone.
  h.runTo(60000);
  EXPECT_FALSE(h.m.stop(h.id));  // a second stop: no error, nothing changes
  EXPECT_EQ(json(h.m.snapshot()), first);
}

// Reports come in steps; a window shorter than a tick (here the stop's,
// 10 ms after the last tick) reaches back to the sample before it, so one
// step in it never reads as a rate twice the link's.
TEST(Manager, AShortWindowReachesBackToTheSampleBefore) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.runTo(10);
  h.m.addBytes(h.id, 250000, 0);
  h.runTo(260);
  h.m.addBytes(h.id, 250000, 0);
  h.runTo(510);
  h.m.addBytes(h.id, 20000, 0);
  ASSERT_FALSE(h.m.stop(h.id));
  Snapshot s = h.m.snapshot();
  // The window runs from the tick at 250 ms to the stop at 510 and holds 250000 + 20000 bytes,
  // about 8.3 Mbps. The last 10 ms alone, with 20000 bytes, would read as 16 Mbps.
  EXPECT_DOUBLE_EQ(s.download_mbps, mbpsOver(270000, 260));
  EXPECT_DOUBLE_EQ(s.peak_download_mbps, mbpsOver(270000, 260));
}

TEST(Manager, StopOfASessionWithoutBytesCarriesNoRates) {
  Harness h;
  h.start();
  h.runTo(3000);
  ASSERT_FALSE(h.m.stop(h.id));
  Snapshot s = h.m.snapshot();
  // Three seconds in which no stream ever opened add neither an interruption nor a stall: there is
  // the start and the stop.
  ASSERT_EQ(s.events.size(), 2u);
  // Rates of zero are left out of the event's JSON altogether.
  EXPECT_EQ(json(s.events[1]), R"({"type":"stopped","at":")" + h.at(3000) + R"("})");
}

TEST(Manager, AveragesLeaveOutInterruptionsButNotStalls) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.runTo(200);
  h.m.addBytes(h.id, kMsg, 2 * kMsg);
  h.runTo(400);
  h.m.streamClosed(h.id);
  h.runTo(1000);  // interrupted since 400
  ASSERT_EQ(h.m.snapshot().state, "interrupted");

  // The active span is frozen at 400 ms while the elapsed time grows.
  for (std::int64_t ms : {1000, 1700, 3000}) {
    h.runTo(ms);
    Snapshot s = h.m.snapshot();
    EXPECT_DOUBLE_EQ(s.elapsed_seconds, ms / 1000.0);
    EXPECT_DOUBLE_EQ(s.average_download_mbps, mbpsOver(kMsg, 400)) << ms;
    EXPECT_DOUBLE_EQ(s.average_upload_mbps, mbpsOver(2 * kMsg, 400)) << ms;
  }

  h.m.streamOpened(h.id);  // resumed at 3000 after 2600 ms
  // The outage counts from the close at 400 ms, not from the tick that declared it: 3000 - 400 =
  // 2600.
  EXPECT_EQ(h.m.snapshot().events.back().outage_ms, 2600);
  h.runTo(10000);  // a stall from 3000 on: it stays in the active span
  ASSERT_EQ(h.m.snapshot().events.back().type, "stalled");
  // The active span is 10000 - 2600 = 7400 ms, with the 7 s stall included.
  EXPECT_DOUBLE_EQ(h.m.snapshot().average_download_mbps, mbpsOver(kMsg, 10000 - 2600));

  // A stop during an interruption counts it up to the stop, and keeps it.
  h.m.streamClosed(h.id);
  h.runTo(11000);  // interrupted since 10000
  h.runTo(12000);
  ASSERT_FALSE(h.m.stop(h.id));
  h.runTo(20000);
  Snapshot s = h.m.snapshot();
  EXPECT_EQ(s.interrupted_at, h.at(10000));
  EXPECT_DOUBLE_EQ(s.elapsed_seconds, 12.0);
  // The second interruption takes off another 2000 ms, from 10000 to the stop at 12000, so the
  // span is 7400 ms again.
  EXPECT_DOUBLE_EQ(s.average_download_mbps, mbpsOver(kMsg, 12000 - 2600 - 2000));
}

TEST(Manager, AveragesRightAfterStartDivideByOneMillisecond) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.m.addBytes(h.id, kMsg, 1);
  Snapshot s = h.m.snapshot();
  EXPECT_EQ(s.elapsed_seconds, 0);
  // No time has passed, so the span is raised to 1 ms to avoid dividing by zero. The one uploaded
  // byte is then 8 bits in 1 ms, or 0.008 Mbps.
  EXPECT_DOUBLE_EQ(s.average_download_mbps, mbpsOver(kMsg, 1));
  EXPECT_DOUBLE_EQ(s.average_upload_mbps, 0.008);

  // Also when an interruption in progress leaves no active span at all.
  Harness g;
  g.start();
  g.m.streamOpened(g.id);
  g.m.addBytes(g.id, kMsg, 0);
  // Opened and closed at the same instant as the start, so the interruption covers the session's
  // whole life and the active span is zero.
  g.m.streamClosed(g.id);
  g.runTo(500);
  EXPECT_DOUBLE_EQ(g.m.snapshot().average_download_mbps, mbpsOver(kMsg, 1));
}

TEST(Manager, SessionQueriesInEveryState) {
  Harness h;
  auto expect_queries = [&](const char* state, bool live) {
    SCOPED_TRACE(state);
    ASSERT_EQ(h.m.snapshot().state, state);
    EXPECT_FALSE(h.m.validSession(""));
    EXPECT_TRUE(h.m.sessionDone("")->isFired());
    EXPECT_TRUE(h.m.sessionDone("other")->isFired());
    EXPECT_FALSE(h.m.validSession("other"));
    // Before the first start the harness has no id and launched is empty, so back() must not be
    // reached.
    if (!h.id.empty()) {
      EXPECT_EQ(h.m.validSession(h.id), live);
      EXPECT_EQ(h.m.sessionDone(h.id)->isFired(), !live);
      // The same signal is handed out in each live state and after the stop, so a late caller
      // still sees it fired.
      EXPECT_EQ(h.m.sessionDone(h.id), h.launched.back());
    }
  };
  expect_queries("idle", false);
  h.start();
  expect_queries("running", true);
  h.m.streamOpened(h.id);
  h.m.streamClosed(h.id);
  h.runTo(500);
  expect_queries("interrupted", true);
  ASSERT_FALSE(h.m.stop(h.id));
  expect_queries("stopped", false);
}

// Every report counts when streams and their readers report at once.
TEST(Manager, ConcurrentReportsAreAllCounted) {
  Harness h;
  h.start();
  constexpr int kThreads = 4, kReports = 20000;
  std::vector<std::thread> threads;
  // Holds the threads back until all of them exist, so that their reports really overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      h.m.streamOpened(h.id);
      for (int k = 0; k < kReports; ++k) h.m.addBytes(h.id, kMsg, 3);
      h.m.streamClosed(h.id);
    });
  }
  go = true;
  // Ticks and snapshots run against the reports to show that reading and sampling lose none. The
  // fake clock is not moved meanwhile.
  for (int k = 0; k < 200; ++k) {
    h.m.monitorTick(h.clock.now());
    (void)h.m.snapshot();
  }
  // The totals are final only after the join; a snapshot taken earlier could miss reports still to
  // come.
  for (auto& t : threads) t.join();
  Snapshot s = h.m.snapshot();
  // The 80000 reports add up to 335544320000 bytes, beyond 32 bits, so the product is computed in
  // 64.
  EXPECT_EQ(s.download_bytes, std::int64_t{kThreads} * kReports * kMsg);
  EXPECT_EQ(s.upload_bytes, std::int64_t{kThreads} * kReports * 3);
  EXPECT_EQ(s.active_streams, 0);
}

}  // namespace
}  // namespace zandrel::duplex
