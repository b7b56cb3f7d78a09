// The bounded timeline: the first events and the latest ones are kept, those
// in between are counted; on a fake clock, with a link that flaps all day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg/limits.h"
#include "duplex/manager.h"
#include "duplex/manager_harness.h"
#include "duplex/records_tz.h"

namespace zandrel::duplex {
namespace {

using testing::Harness;
using testing::json;
using testing::ScopedTZ;


std::string types(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) out += e.type;
  return out;
}

TEST(Timeline, KeepsTheHeadAndTheLatestAndCountsTheRest) {
  struct Case {
    std::size_t head, tail;
    int appended;
    const char* kept;  // event i has the type "a" + i
    std::int64_t dropped;
  } cases[] = {
      {2, 3, 0, "", 0},
      {2, 3, 2, "01", 0},
      {2, 3, 5, "01234", 0},
      {2, 3, 6, "01345", 1},
      {2, 3, 10, "01789", 5},
      {2, 3, 11, "018910", 6},  // the ring wraps more than once
      {0, 2, 5, "34", 3},
      {2, 0, 5, "01", 3},
  };
  for (const Case& c : cases) {
    Timeline t(c.head, c.tail);
    for (int i = 0; i < c.appended; ++i) t.append(Event{std::to_string(i), "", 0, 0, 0});
    EXPECT_EQ(types(t.copy()), c.kept) << c.head << "+" << c.tail << " after " << c.appended;
    EXPECT_EQ(t.dropped(), c.dropped) << c.head << "+" << c.tail << " after " << c.appended;
    EXPECT_EQ(t.size(), t.copy().size());
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.dropped(), 0);
    t.append(Event{"x", "", 0, 0, 0});
    EXPECT_EQ(types(t.copy()), c.head + c.tail > 0 ? "x" : "");
  }
}

// A link that flaps for 50000 cycles of one second: a stream opens, closes
// 100 ms later, the next tick (at 750 ms) declares the interruption and the
// next opening ends it. 100001 events in all.
TEST(ManagerTimeline, AFlappingLinkKeepsTheFirstAndLatestEvents) {
  ScopedTZ tz("UTC");
  Harness h;
  h.start();
  constexpr std::int64_t kCycles = 50000;
  for (std::int64_t k = 0; k < kCycles; ++k) {
    h.runTo(k * 1000);
    h.m.streamOpened(h.id);
    h.runTo(k * 1000 + 100);
    h.m.streamClosed(h.id);
  }
  h.runTo(kCycles * 1000);
  h.m.streamOpened(h.id);

  constexpr std::int64_t kHead = limits::kTimelineHead, kTail = limits::kTimelineTail;
  constexpr std::int64_t kAppended = 1 + 2 * kCycles;
  Snapshot s = h.m.snapshot();
  ASSERT_EQ(s.events.size(), static_cast<std::size_t>(kHead + kTail));
  EXPECT_EQ(s.events_dropped, kAppended - kHead - kTail);

  // Event n of the session (0: "started") and what it must be.
  auto check = [&](std::size_t pos, std::int64_t n) {
    const Event& e = s.events[pos];
    if (n == 0) {
      EXPECT_EQ(e.type, "started");
    } else if (n % 2 == 1) {
      EXPECT_EQ(e.type, "interrupted") << pos;
      EXPECT_EQ(e.at, h.at((n - 1) / 2 * 1000 + 100)) << pos;
    } else {
      EXPECT_EQ(e.type, "resumed") << pos;
      EXPECT_EQ(e.at, h.at(n / 2 * 1000)) << pos;
      EXPECT_EQ(e.outage_ms, 900) << pos;
    }
  };
  for (std::int64_t i = 0; i < kHead; ++i) check(static_cast<std::size_t>(i), i);
  for (std::int64_t i = kHead; i < kHead + kTail; ++i)
    check(static_cast<std::size_t>(i), i + s.events_dropped);
  EXPECT_EQ(s.events.back().at, h.at(kCycles * 1000));

  // The count is a member after the events; the body stays small.
  std::string body = json(s);
  EXPECT_NE(body.find("}],\"events_dropped\":" + std::to_string(s.events_dropped) + "}"),
            std::string::npos);
  EXPECT_LT(body.size(), 64u * 1024);

  // The stop is the latest event and pushes one more out.
  ASSERT_FALSE(h.m.stop(h.id));
  s = h.m.snapshot();
  EXPECT_EQ(s.events.back().type, "stopped");
  EXPECT_EQ(s.events_dropped, kAppended + 1 - kHead - kTail);
  EXPECT_EQ(s.events.size(), static_cast<std::size_t>(kHead + kTail));

  // A new session starts with a whole timeline again, and no count.
  h.start();
  s = h.m.snapshot();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events_dropped, 0);
  EXPECT_EQ(json(s).find("events_dropped"), std::string::npos);
}

TEST(ManagerTimeline, NoCountWhileNothingWasDropped) {
  ScopedTZ tz("UTC");
  Harness h;
  h.start();
  // Exactly as many events as are kept: still whole, and no new member.
  // "started", then per cycle one interruption and, but for the first, one
  // resumption: two events a cycle.
  const std::int64_t cycles = (limits::kTimelineHead + limits::kTimelineTail) / 2;
  for (std::int64_t k = 0; k < cycles; ++k) {
    h.runTo(k * 1000 + 1000);
    h.m.streamOpened(h.id);
    h.runTo(k * 1000 + 1100);
    h.m.streamClosed(h.id);
  }
  h.runTo(cycles * 1000 + 1000);
  Snapshot s = h.m.snapshot();
  ASSERT_EQ(s.events.size(), limits::kTimelineHead + limits::kTimelineTail);
  EXPECT_EQ(s.events_dropped, 0);
  std::string body = json(s);
  EXPECT_EQ(body.find("events_dropped"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 4), "\"}]}");
}

}  // namespace
}  // namespace zandrel::duplex
