/*
 * Checks the time grid on which deliveries are reported and the count of messages under way.
 * deliveryReportPeriod gives a longer period as writers grow, nextGridPoint moves a time on to the
 * next multiple, and MessageUnderWay counts its live objects, so the count falls when one is
 * destroyed.
 */
#include "duplex/delivery_grid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zandrel::duplex {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(DeliveryGrid, PeriodGrowsWithTheWritersAndDividesTheSample) {
  struct Case {
    int writers;
    milliseconds period;
  };
  for (const Case& c : std::vector<Case>{{0, 10ms}, {1, 10ms}, {16, 10ms}, {17, 25ms}, {32, 25ms},
                                         {33, 50ms}, {64, 50ms}, {1000, 50ms}}) {
    const auto p = deliveryReportPeriod(milliseconds(10), c.writers);
    EXPECT_EQ(p, c.period) << c.writers << " writers";
    EXPECT_EQ(milliseconds(250) % p, GridClock::duration::zero()) << c.writers << " writers";
  }
}

TEST(DeliveryGrid, NextPointIsTheFollowingMultiple) {
  const GridClock::time_point at(milliseconds(1000));
  EXPECT_EQ(nextGridPoint(at, 10ms), GridClock::time_point(milliseconds(1010)));  // on a point: the next one
  EXPECT_EQ(nextGridPoint(at + milliseconds(1), 25ms), GridClock::time_point(milliseconds(1025)));
  // One nanosecond short of 1000 ms must still give 1000, not 1050.
  EXPECT_EQ(nextGridPoint(at - std::chrono::nanoseconds(1), 50ms), GridClock::time_point(milliseconds(1000)));
}

TEST(DeliveryGrid, MessagesUnderWayAreCountedAcrossThreads) {
  // The count is shared by the process, so it is compared with its value at the start.
  const int before = MessageUnderWay::count();
  {
    MessageUnderWay one;
    std::vector<std::thread> others;
    for (int i = 0; i < 4; ++i) others.emplace_back([] { MessageUnderWay held; });
    for (auto& t : others) t.join();
    EXPECT_EQ(MessageUnderWay::count(), before + 1);
  }
  EXPECT_EQ(MessageUnderWay::count(), before);
}

}  // namespace
}  // namespace zandrel::duplex
