// The link timeline as a table of scenarios on a fake clock with 250 ms
// ticks (idle timeout 5 s): each scenario is a list of timed stream
// operations, and ends with the expected timeline and figures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "duplex/manager.h"
#include "duplex/manager_harness.h"

namespace zandrel::duplex {
namespace {

using testing::Harness;
using testing::kBlock;
using testing::kMsg;
using testing::mbpsOver;

// What a Step does to the manager when its time comes. check reports nothing to it and only
// compares a snapshot with the expected state and event count.
enum class Op { open, close, bytes, stop, check };

// Steps stand in time order within a scenario, because runStep moves the one fake clock forward to
// ms before it acts. Fields that the chosen op does not read keep their defaults.
struct Step {
  std::int64_t ms;  // since the start
  Op op;
  std::int64_t dl = 0, ul = 0;  // bytes, for Op::bytes
  const char* id = nullptr;     // nullptr: the session's own id
  const char* state = nullptr;  // Op::check: expected state
  // The count is cumulative and includes "started", so a session to which nothing has happened yet
  // shows 1.
  std::size_t events = 0;       // Op::check: expected number of events
};

Step open(std::int64_t ms, const char* id = nullptr) {
  return {ms, Op::open, 0, 0, id, nullptr, 0};
}
Step close(std::int64_t ms, const char* id = nullptr) {
  return {ms, Op::close, 0, 0, id, nullptr, 0};
}
Step bytes(std::int64_t ms, std::int64_t dl, std::int64_t ul, const char* id = nullptr) {
  return {ms, Op::bytes, dl, ul, id, nullptr, 0};
}
Step stop(std::int64_t ms) { return {ms, Op::stop, 0, 0, nullptr, nullptr, 0}; }
// Two checks around a tick pin the moment an event is declared: 1 event at 999 and 2 at 1000 mean
// that the tick at 1000 appended it.
Step check(std::int64_t ms, const char* state, std::size_t events) {
  return {ms, Op::check, 0, 0, nullptr, state, events};
}

// Fields left out are still compared, as 0: an event written with only a type and a time must
// carry no outage and no rates.
struct WantEvent {
  const char* type;
  // The instant the event is dated, which can lie before the tick that declares it: a close at 500
  // is declared at 1000 but dated 500.
  std::int64_t at_ms;
  // Measured from the date of the event being ended to the report that ends it: 1400 - 500 = 900
  // for a resumed, 6100 - 150 = 5950 for a flow_resumed.
  std::int64_t outage_ms = 0;
  // The last non-zero rates, not the current ones. With one message at 200 and a stop at 1000, the
  // ticks from 500 on sample 0, yet "stopped" carries kR.
  double dl = 0, ul = 0;
};

// The figures at the end of a scenario; every one not named is 0 or absent.
struct Want {
  const char* state;
  std::int64_t active_streams = 0;
  std::int64_t download_bytes = 0, upload_bytes = 0;
  // Taken from the latest sample. A stop freezes them: a message at 400 is sampled at 500, and
  // after a stop at 500 the rate is still kR at 10000.
  double dl_mbps = 0, ul_mbps = 0;                               // current rates
  // A resume clears it but a stop does not: a session stopped at 2000 while interrupted since 400
  // still reports 400.
  std::optional<std::int64_t> interrupted_at_ms = std::nullopt;  // "interrupted_at"
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<WantEvent> events;
  Want want;
};

// Holds only when the sample spans a whole tick. A report that ends a stall re-bases the sampler,
// so after one at 6100 the tick at 6250 divides by 150 ms and the scenario spells that rate out.
const double kR = mbpsOver(kMsg, 250);    // one message per tick
const double kU = mbpsOver(kBlock, 250);  // one upload block per tick

// The table is built on the first call, which comes from a test body, so kR and kU are already
// initialised when the entries copy them.
const std::vector<Scenario>& scenarios() {
  // Expected times follow from the 250 ms grid. A close at 501 is 499 ms old at tick 1000, too
  // young, so tick 1250 declares it. A report at 150 is 4850 ms old at tick 5000, so the stall
  // waits for 5250. With no report at all the idle time runs from the start, hence stalls dated 0.
  static const std::vector<Scenario> kAll = {
      {"no stream ever opens: no stall, no interruption",
       {check(20000, "running", 1)},
       {{"started", 0}},
       {.state = "running"}},

      {"interruption declared on the first tick 500 ms after the close, at the close",
       {open(100), close(500), check(999, "running", 1), check(1000, "interrupted", 2), open(1400),
        check(1500, "running", 3)},
       {{"started", 0}, {"interrupted", 500}, {"resumed", 1400, 900}},
       {.state = "running", .active_streams = 1}},

      {"interruption declared at most 750 ms after the close",
       {open(100), close(501), check(1249, "running", 1), check(1250, "interrupted", 2)},
       {{"started", 0}, {"interrupted", 501}},
       {.state = "interrupted", .interrupted_at_ms = 501}},

      {"a close and an open within 500 ms give no event",
       {open(100), close(400), open(899), close(3000), open(3499), check(4000, "running", 1)},
       {{"started", 0}},
       {.state = "running", .active_streams = 1}},

      {"a close at count 0 stays at 0 and restarts the 500 ms",
       {open(100), close(200), close(400), check(999, "running", 1), check(1000, "interrupted", 2)},
       {{"started", 0}, {"interrupted", 400}},
       {.state = "interrupted", .interrupted_at_ms = 400}},

      {"stall between 5.00 and 5.25 s after the last report, at the report; "
       "the first sample after it counts the ending report",
       {open(100), bytes(150, kMsg, 0), check(5249, "running", 1), check(5250, "running", 2),
        bytes(6100, kMsg, 0), check(6250, "running", 3)},
       {{"started", 0}, {"stalled", 150, 0, kR}, {"flow_resumed", 6100, 5950, kR}},
       {.state = "running",
        .active_streams = 1,
        .download_bytes = 2 * kMsg,
        .dl_mbps = mbpsOver(kMsg, 150)}},

      {"stall at the start when the first stream opens late and moves nothing",
       {open(6000), check(6249, "running", 1), check(6250, "running", 2)},
       {{"started", 0}, {"stalled", 0}},
       {.state = "running", .active_streams = 1}},

      {"an interruption clears a stall: no flow_resumed afterwards",
       {open(100), check(4999, "running", 1), check(5000, "running", 2), close(5300),
        check(6000, "interrupted", 3), open(7000), bytes(7100, kMsg, 0), check(7250, "running", 4)},
       {{"started", 0}, {"stalled", 0}, {"interrupted", 5300}, {"resumed", 7000, 1700}},
       {.state = "running", .active_streams = 1, .download_bytes = kMsg, .dl_mbps = kR}},

      {"bytes during an interruption count but end nothing and enter no rate",
       {open(100), bytes(200, kMsg, kBlock), close(400), check(1000, "interrupted", 2),
        bytes(1100, 0, kBlock), bytes(1200, kMsg, 0), check(1400, "interrupted", 2), open(1500),
        check(1750, "running", 3)},
       {{"started", 0}, {"interrupted", 400, 0, kR, kU}, {"resumed", 1500, 1100, kR, kU}},
       {.state = "running",
        .active_streams = 1,
        .download_bytes = 2 * kMsg,
        .upload_bytes = 2 * kBlock}},

      {"a stop during an interruption appends no resumed",
       {open(100), close(400), check(1000, "interrupted", 2), stop(2000), open(2100),
        check(3000, "stopped", 3)},
       {{"started", 0}, {"interrupted", 400}, {"stopped", 2000}},
       {.state = "stopped", .interrupted_at_ms = 400}},

      {"a stop during a stall appends no flow_resumed, and later reports are ignored",
       {open(100), check(5000, "running", 2), stop(5100), bytes(5200, kMsg, 0),
        check(6000, "stopped", 3)},
       {{"started", 0}, {"stalled", 0}, {"stopped", 5100}},
       {.state = "stopped", .active_streams = 1}},

      {"foreign ids, and every report after the stop, change nothing",
       {open(100), open(150, "nope"), open(160, ""), open(200), close(300, "nope"), close(310, ""),
        bytes(350, kMsg, kMsg, "nope"), bytes(360, kMsg, kMsg, ""), bytes(400, kMsg, 0), stop(500),
        close(600), close(610), open(700), bytes(800, kMsg, kBlock), check(10000, "stopped", 2)},
       {{"started", 0}, {"stopped", 500, 0, kR}},
       {.state = "stopped", .active_streams = 2, .download_bytes = kMsg, .dl_mbps = kR}},

      {"a second stop appends no second event",
       {open(100), bytes(200, kMsg, 0), stop(1000), stop(2000), check(3000, "stopped", 2)},
       {{"started", 0}, {"stopped", 1000, 0, kR}},
       {.state = "stopped", .active_streams = 1, .download_bytes = kMsg}},
  };
  return kAll;
}

void runStep(Harness& h, const Step& s) {
  // Ticks due up to and including ms run before the operation. A first open at 6000 therefore
  // comes after that tick, which saw no stream, and the stall is declared only at 6250.
  h.runTo(s.ms);
  std::string id = s.id ? s.id : h.id;
  switch (s.op) {
    case Op::open:
      h.m.streamOpened(id);
      break;
    case Op::close:
      h.m.streamClosed(id);
      break;
    case Op::bytes:
      h.m.addBytes(id, s.dl, s.ul);
      break;
    case Op::stop:
      // The result converts to false on success, and a repeated stop must succeed too, although it
      // appends no event.
      EXPECT_FALSE(h.m.stop(id));
      break;
    case Op::check: {
      Snapshot snap = h.m.snapshot();
      EXPECT_EQ(snap.state, s.state) << "at " << s.ms << " ms";
      EXPECT_EQ(snap.events.size(), s.events) << "at " << s.ms << " ms";
      break;
    }
  }
}

TEST(ManagerTimeline, Scenarios) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    // A new harness for every scenario, so clock, manager and timeline start from zero and the
    // order of the table does not matter.
    Harness h;
    h.start();
    for (const Step& s : sc.steps) runStep(h, s);

    // The clock has not moved since the last step, so the wanted figures are those at that step's
    // time.
    Snapshot snap = h.m.snapshot();
    EXPECT_EQ(snap.state, sc.want.state);
    EXPECT_EQ(snap.active_streams, sc.want.active_streams);
    EXPECT_EQ(snap.download_bytes, sc.want.download_bytes);
    EXPECT_EQ(snap.upload_bytes, sc.want.upload_bytes);
    EXPECT_DOUBLE_EQ(snap.download_mbps, sc.want.dl_mbps);
    EXPECT_DOUBLE_EQ(snap.upload_mbps, sc.want.ul_mbps);
    EXPECT_EQ(snap.interrupted_at,
              sc.want.interrupted_at_ms ? h.at(*sc.want.interrupted_at_ms) : "");
    // Must be an ASSERT, since the loop below indexes both lists by the same i. A mismatch leaves
    // the whole test, and the scenarios after it do not run.
    ASSERT_EQ(snap.events.size(), sc.events.size());
    for (std::size_t i = 0; i < sc.events.size(); ++i) {
      const Event& got = snap.events[i];
      const WantEvent& want = sc.events[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.at, h.at(want.at_ms));
      EXPECT_EQ(got.outage_ms, want.outage_ms);
      EXPECT_DOUBLE_EQ(got.download_mbps, want.dl);
      EXPECT_DOUBLE_EQ(got.upload_mbps, want.ul);
    }
  }
}

// Reports fall between ticks, so each sample's content can be worked out: tick 250 sees the
// message from 200, tick 500 the reports from 300 and 400.
TEST(ManagerTimeline, SamplerKeepsLastNonZeroAndPeakRates) {
  Harness h;
  h.start();
  h.runTo(100);
  h.m.streamOpened(h.id);
  h.runTo(200);
  h.m.addBytes(h.id, kMsg, 0);
  h.runTo(300);
  h.m.addBytes(h.id, kMsg, kBlock);
  h.runTo(400);
  h.m.addBytes(h.id, 0, kBlock);  // tick 500 samples 1 msg + 2 blocks over 250 ms
  h.runTo(500);
  Snapshot s = h.m.snapshot();
  EXPECT_DOUBLE_EQ(s.download_mbps, mbpsOver(kMsg, 250));
  EXPECT_DOUBLE_EQ(s.upload_mbps, mbpsOver(2 * kBlock, 250));
  // Ticks 250 and 500 each sampled one message, so the peak equals the current rate.
  EXPECT_DOUBLE_EQ(s.peak_download_mbps, mbpsOver(kMsg, 250));

  h.runTo(750);  // an empty interval: current 0, last non-zero and peaks kept
  s = h.m.snapshot();
  EXPECT_EQ(s.download_mbps, 0);
  EXPECT_EQ(s.upload_mbps, 0);
  EXPECT_DOUBLE_EQ(s.last_download_mbps, mbpsOver(kMsg, 250));
  EXPECT_DOUBLE_EQ(s.last_upload_mbps, mbpsOver(2 * kBlock, 250));
  EXPECT_DOUBLE_EQ(s.peak_upload_mbps, mbpsOver(2 * kBlock, 250));

  h.runTo(800);
  // Three messages in one interval exceed the earlier peak of one, so both the current rate and
  // the peak must rise. The upload side stays empty and keeps its last non-zero rate over a second
  // empty interval.
  h.m.addBytes(h.id, 3 * kMsg, 0);
  h.runTo(1000);
  s = h.m.snapshot();
  EXPECT_DOUBLE_EQ(s.download_mbps, mbpsOver(3 * kMsg, 250));
  EXPECT_DOUBLE_EQ(s.peak_download_mbps, mbpsOver(3 * kMsg, 250));
  EXPECT_DOUBLE_EQ(s.last_upload_mbps, mbpsOver(2 * kBlock, 250));
}

// A tick whose instant is older than a re-base or report that slipped in
// before it got the lock declares nothing and samples nothing.
TEST(ManagerTimeline, StaleTickIsSkipped) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.runTo(6000);  // stalled at the start
  // "started" and "stalled": the stall must be in place, or the report below would have nothing to
  // end.
  ASSERT_EQ(h.m.snapshot().events.size(), 2u);
  // Kept as a value, so it stays at 6000 while the clock moves on.
  const Instant stale_tick = h.clock.now();
  h.advanceTo(6010);
  h.m.addBytes(h.id, kMsg, 0);  // ends the stall and re-bases at 6010
  h.m.monitorTick(stale_tick);
  Snapshot s = h.m.snapshot();
  // The third event is the end of the stall; the tick at 6000, 10 ms before the new base, must add
  // none.
  EXPECT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.download_mbps, 0);  // the stale tick's sample was skipped

  h.m.streamClosed(h.id);  // lastClosed = 6010
  h.m.monitorTick(stale_tick);
  h.advanceTo(7000);
  // The clock is now 990 ms past the close, enough for an interruption, but a tick is judged by
  // the instant it is given. 6000 lies before the close at 6010, so the state stays "running".
  h.m.monitorTick(stale_tick);
  EXPECT_EQ(h.m.snapshot().state, "running");
}

}  // namespace
}  // namespace zandrel::duplex
