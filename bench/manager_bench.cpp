// The manager's hot path (addBytes, called for every message and upload read
// of every stream) and the status path (a snapshot of a long timeline, then
// its JSON text).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json_writer.h"
#include "duplex/manager.h"
#include "duplex/records.h"

namespace {

using zandrel::FakeClock;
using zandrel::SystemClock;
using zandrel::duplex::Manager;
using zandrel::duplex::Session;
using zandrel::duplex::Snapshot;
using namespace std::chrono_literals;

constexpr std::int64_t kMsg = 4194304;

struct LiveSession {
  LiveSession() : m(SystemClock::instance()) {
    Session s;
    m.start(8, &s);
    id = s.id;
    m.streamOpened(id);
  }
  Manager m;
  std::string id;
};

// One shared session for every thread of the contended run.
LiveSession& shared() {
  static LiveSession session;
  return session;
}

// The floor under addBytes: one reading of both clocks.
void benchSystemClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SystemClock::instance().now());
}
BENCHMARK(benchSystemClockNow);

void benchAddBytes(benchmark::State& state) {
  LiveSession& s = shared();
  for (auto _ : state) s.m.addBytes(s.id, kMsg, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(benchAddBytes);
BENCHMARK(benchAddBytes)->Threads(2)->UseRealTime();

// The manager's own share of addBytes: the same work on a clock that costs
// nothing to read.
class ConstantClock final : public zandrel::Clock {
 public:
  zandrel::Instant now() const override { return zandrel::Instant::at(1, 1); }
};

void benchAddBytesConstantClock(benchmark::State& state) {
  static ConstantClock clock;
  Manager m(clock);
  Session s;
  m.start(8, &s);
  m.streamOpened(s.id);
  for (auto _ : state) m.addBytes(s.id, kMsg, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(benchAddBytesConstantClock);

// A session with a timeline of 200 events: started, 99 interruptions with
// their resumptions, and a stall.
struct LongTimeline {
  LongTimeline() : m(clock) {
    Session s;
    m.start(8, &s);
    m.streamOpened(s.id);
    for (int i = 0; i < 99; ++i) {
      m.addBytes(s.id, kMsg, kMsg / 16);
      clock.advance(250ms);
      m.monitorTick(clock.now());
      m.streamClosed(s.id);
      clock.advance(500ms);
      m.monitorTick(clock.now());
      clock.advance(123456789ns);
      m.streamOpened(s.id);
    }
    clock.advance(6s);
    m.monitorTick(clock.now());
  }
  FakeClock clock;
  Manager m;
};

void benchSnapshot200Events(benchmark::State& state) {
  LongTimeline t;
  if (t.m.snapshot().events.size() != 200) state.SkipWithError("timeline is not 200 events");
  for (auto _ : state) benchmark::DoNotOptimize(t.m.snapshot());
}
BENCHMARK(benchSnapshot200Events);

void benchSnapshotJson200Events(benchmark::State& state) {
  LongTimeline t;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Snapshot snap = t.m.snapshot();
    zandrel::JsonWriter w;
    zandrel::duplex::writeJson(w, snap);
    bytes = w.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(benchSnapshotJson200Events);

}  // namespace
