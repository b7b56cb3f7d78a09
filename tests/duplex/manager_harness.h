// A manager on a FakeClock with the monitor's ticks simulated exactly: the
// clock moves only through runTo(), which fires every tick that falls due on
// the way (on the grid start + k * tickPeriod) before reaching the target.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/signal.h"
#include "common/json_writer.h"
#include "duplex/manager.h"
#include "duplex/records.h"

namespace zandrel::duplex::testing {

inline constexpr std::int64_t kMsg = 4194304;   // one download message
inline constexpr std::int64_t kBlock = 262144;  // one full upload read

// The snapshot's JSON body, as the status endpoint writes it.
inline std::string json(const Snapshot& s) {
  JsonWriter w;
  writeJson(w, s);
  EXPECT_TRUE(w.ok());
  return w.str();
}

// Mbps of `bytes` moved over `ms` milliseconds, computed as the sampler does.
inline double mbpsOver(std::int64_t bytes, std::int64_t ms) {
  return static_cast<double>(bytes) * 8 / (static_cast<double>(ms) / 1000) / 1000000;
}

class Harness {
 public:
  explicit Harness(Duration idle = std::chrono::seconds(5), RandomFill random = systemRandom)
      : m(clock, idle, random) {
    m.setMonitorLauncher([this](SignalPtr done) { launched.push_back(std::move(done)); });
  }

  // Starts a session now; the tick grid is anchored here.
  void start(std::int64_t threads = 4) {
    Session s;
    ASSERT_FALSE(m.start(threads, &s));
    id = s.id;
    t0 = clock.now();
    elapsed_ms = 0;
    next_tick_ms = period();
  }

  // Moves the clock to t0 + ms, ticking the monitor on the way (a tick due
  // exactly at ms runs before the caller's next operation).
  void runTo(std::int64_t ms) {
    ASSERT_GE(ms, elapsed_ms);
    while (next_tick_ms <= ms) {
      advanceTo(next_tick_ms);
      m.monitorTick(clock.now());
      next_tick_ms += period();
    }
    advanceTo(ms);
  }

  // Moves the clock without ticking.
  void advanceTo(std::int64_t ms) {
    clock.advance(std::chrono::milliseconds(ms - elapsed_ms));
    elapsed_ms = ms;
  }

  // formatTime of the instant t0 + ms.
  std::string at(std::int64_t ms) const {
    Instant t = t0;
    t.wall_ns += ms * 1000000;
    t.mono_ns += ms * 1000000;
    return formatTime(t);
  }

  std::int64_t period() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m.tickPeriod()).count();
  }

  FakeClock clock;
  Manager m;
  std::vector<SignalPtr> launched;  // signals handed to the monitor launcher
  std::string id;
  Instant t0;
  std::int64_t elapsed_ms = 0;
  std::int64_t next_tick_ms = 0;
};

}  // namespace zandrel::duplex::testing
