// Time for the whole program: an instant carries a wall-clock and a monotonic
// reading; every difference is taken on the monotonic one. Code that needs
// the time takes a Clock&, so tests drive it with a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/mutex.h"

namespace zandrel {

using Duration = std::chrono::nanoseconds;  // signed 64-bit nanoseconds

struct Instant {
  std::int64_t wall_ns = 0;  // nanoseconds since the Unix epoch (UTC)
  std::int64_t mono_ns = 0;  // nanoseconds on a monotonic clock
  bool valid = false;        // false: the unset instant

  bool isSet() const { return valid; }
  static Instant unset() { return Instant{}; }
  static Instant at(std::int64_t wall, std::int64_t mono) { return Instant{wall, mono, true}; }
};

// Difference a - b on the monotonic readings.
inline Duration operator-(const Instant& a, const Instant& b) {
  return Duration(a.mono_ns - b.mono_ns);
}

// Whole seconds plus the remaining nanoseconds divided by 1e9.
inline double toSeconds(Duration d) {
  std::int64_t ns = d.count();
  std::int64_t whole = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Safe to call from any thread.
  virtual Instant now() const = 0;
};

// CLOCK_REALTIME and CLOCK_MONOTONIC.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  static SystemClock& instance();
};

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_ns = 1'700'000'000'000'000'000LL,
                     std::int64_t mono_ns = 1'000'000'000LL)
      : wall_ns_(wall_ns), mono_ns_(mono_ns) {}

  Instant now() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return Instant::at(wall_ns_, mono_ns_);
  }
  void advance(Duration d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }

 private:
  mutable Mutex mu_;
  std::int64_t wall_ns_ GUARDED_BY(mu_);
  std::int64_t mono_ns_ GUARDED_BY(mu_);
};

}  // namespace zandrel
