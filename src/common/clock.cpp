#include "common/clock.h"

#include <time.h>

#include <atomic>

namespace zandrel {

namespace {

std::int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The wall clock is read at most once per calibration period; in between it
// is the monotonic reading plus the offset seen at the last calibration.
// Every stream reads the clock for every block it moves, and one clock read
// instead of two is most of that cost. A step of the wall clock shows within
// one period.
constexpr std::int64_t kCalibrationPeriodNs = 100'000'000;  // 100 ms

std::atomic<std::int64_t> g_offset{0};           // wall - mono at the last calibration
std::atomic<std::int64_t> g_calibrated_at{-1};   // mono of the last calibration; -1: never

}  // namespace

Instant SystemClock::now() const {
  std::int64_t mono = read(CLOCK_MONOTONIC);
  std::int64_t at = g_calibrated_at.load(std::memory_order_acquire);
  if (at < 0 || mono - at >= kCalibrationPeriodNs) {
    std::int64_t wall = read(CLOCK_REALTIME);
    g_offset.store(wall - mono, std::memory_order_relaxed);
    g_calibrated_at.store(mono, std::memory_order_release);
    return Instant::at(wall, mono);
  }
  return Instant::at(mono + g_offset.load(std::memory_order_relaxed), mono);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace zandrel
