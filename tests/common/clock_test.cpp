/*
 * Tests the system clock against the kernel's real-time clock, and time differences on fixed
 * instants and on a fake clock.
 */
#include "common/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

namespace zandrel {
namespace {

std::int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

TEST(SystemClock, WallReadingFollowsTheRealtimeClockAcrossCalibrations) {
  SystemClock& clock = SystemClock::instance();
  Instant prev = clock.now();
  for (int i = 0; i < 30; ++i) {  // spans a few calibration periods
    // Reading the real clock on both sides brackets now(), so a delay between the calls widens the
    // allowed range instead of failing the test.
    std::int64_t before = realtimeNs();
    Instant t = clock.now();
    std::int64_t after = realtimeNs();
    EXPECT_TRUE(t.isSet());
    // Within a millisecond of the real wall clock (the offset drifts far less).
    EXPECT_GT(t.wall_ns, before - 1000000);
    EXPECT_LT(t.wall_ns, after + 1000000);
    // Equal readings are allowed; only a step backwards fails.
    EXPECT_GE(t.mono_ns, prev.mono_ns);
    prev = t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Clock, DifferencesUseTheMonotonicReading) {
  // The wall reading falls from a to b while the monotonic one rises by 2.5 s, so a difference
  // taken from wall time would come out negative.
  Instant a = Instant::at(5'000'000'000, 100);
  Instant b = Instant::at(1'000, 2'500'000'100);
  EXPECT_EQ((b - a).count(), 2'500'000'000);
  EXPECT_DOUBLE_EQ(toSeconds(b - a), 2.5);
  EXPECT_DOUBLE_EQ(toSeconds(Duration(-1'500'000'000)), -1.5);
  FakeClock fake;
  Instant t0 = fake.now();
  fake.advance(std::chrono::milliseconds(250));
  EXPECT_EQ((fake.now() - t0).count(), 250'000'000);
  EXPECT_EQ(fake.now().wall_ns - t0.wall_ns, 250'000'000);
}

}  // namespace
}  // namespace zandrel
