// The monitor task on a real io_context and the system clock, with a 30 ms
// idle timeout (10 ms ticks). Every wait is bounded.
#include "duplex/monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace zandrel::duplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs io until it has no work left; returns whether that happened in time.
bool runsDry(asio::io_context& io, std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, [&io] { io.run(); });
  return done.wait_for(limit) == std::future_status::ready;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(Monitor, LateTicksAreDroppedNotQueued) {
  using std::chrono::steady_clock;
  const steady_clock::time_point t0{};
  const steady_clock::duration p = 10ms;
  struct Case {
    steady_clock::duration handled_until, want;  // since t0, for the tick due at t0
  } cases[] = {
      {0ms, 10ms},                 // on time: the next grid point
      {9ms, 10ms},  {10ms, 10ms},  // the next one falls due as the handling ends
      {11ms, 10ms},                // one late tick runs at once...
      {35ms, 30ms},                // ...the latest one; 10 and 20 are dropped
      {40ms, 40ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextTickDue(t0, p, t0 + c.handled_until) - t0, c.want) << c.handled_until.count();
  }
}

TEST(Monitor, TicksUntilTheSessionStops) {
  asio::io_context io;
  Manager m(SystemClock::instance(), 30ms);
  m.setMonitorLauncher(monitorLauncher(io.get_executor(), m));
  Session s;
  ASSERT_FALSE(m.start(1, &s));

  auto running = std::async(std::launch::async, [&io] { io.run(); });
  m.streamOpened(s.id);
  m.addBytes(s.id, 1000, 0);
  // Only the ticks can declare the stall and then the interruption.
  EXPECT_TRUE(eventually([&] { return m.snapshot().events.size() >= 2; }));
  EXPECT_EQ(m.snapshot().events[1].type, "stalled");
  EXPECT_GT(m.snapshot().last_download_mbps, 0);
  m.streamClosed(s.id);
  EXPECT_TRUE(eventually([&] { return m.snapshot().state == "interrupted"; }));

  ASSERT_FALSE(m.stop(s.id));
  // With the signal fired the monitor ends, and with it the io_context's work.
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
}

// The launcher runs after the manager's lock is released: it may call back
// into the manager, it sees the session it was launched for, and a stop
// that comes before the monitor runs still ends it.
TEST(Monitor, LaunchedOutsideTheLockAndEndedByAStopBeforeItRuns) {
  asio::io_context io;
  Manager m(SystemClock::instance(), std::chrono::seconds(5));
  std::future<Snapshot> seen;
  bool lock_free = false;
  SignalPtr handed;
  m.setMonitorLauncher([&](SignalPtr done) {
    // Another thread: today's lock is not re-entrant, and a failure here
    // must not hang the test.
    seen = std::async(std::launch::async, [&m] {
      Snapshot s = m.snapshot();
      m.stop(s.id);
      return s;
    });
    lock_free = seen.wait_for(10s) == std::future_status::ready;
    handed = done;
    launchMonitor(io.get_executor(), m, std::move(done));
  });
  Session s;
  ASSERT_FALSE(m.start(2, &s));
  ASSERT_TRUE(lock_free) << "the launcher ran under the manager's lock";
  Snapshot at_launch = seen.get();
  EXPECT_EQ(at_launch.id, s.id);
  EXPECT_EQ(at_launch.state, "running");
  EXPECT_TRUE(handed->isFired());
  EXPECT_TRUE(runsDry(io, 3000ms)) << "the monitor outlived its stopped session";
}

TEST(Monitor, EndsAtOnceOnAFiredSignal) {
  asio::io_context io;
  Manager m(SystemClock::instance(), std::chrono::seconds(5));
  launchMonitor(io.get_executor(), m, OneShotSignal::fired());
  EXPECT_TRUE(runsDry(io, 3000ms));
}

TEST(Monitor, StopsWhileWaitingForATick) {
  asio::io_context io;
  Manager m(SystemClock::instance(), std::chrono::seconds(5));  // 250 ms ticks
  auto done = OneShotSignal::make();
  launchMonitor(io.get_executor(), m, done);
  io.run_for(20ms);  // the monitor now waits for its first tick
  done->fire();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runsDry(io, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "waited for the tick";
}

}  // namespace
}  // namespace zandrel::duplex
