// The time limits of one stream, shared by its connection and its tasks.
#pragma once

#include <chrono>

namespace zandrel::duplex {

// Time limits of a stream. Only tests change them.
struct StreamLimits {
  // A ping's or close's answer goes out within this of the frame's read, or not at all.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(1);
  // A download message still being written when the session ends is cut this long after.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(3);
  // While the session runs, a write during which the peer acknowledges nothing this long is cut.
  std::chrono::steady_clock::duration stuck_write = std::chrono::seconds(30);
  // While a download message goes out, what the peer has acknowledged is
  // reported at every multiple of this period on the steady clock, the same
  // instants for every stream: the host wakes once per period for all its
  // streams, and a rate sample of 250 ms (a multiple of it) spans the same
  // number of reports each time, off by one period's bytes (4% at 10 ms)
  // only when the sample's instant wavers across a report's. With many
  // streams writing at once the period grows to 5/2 and then 5 times this
  // (see deliveryReportPeriod): each stream's share of a sample is small
  // then, and the wake-ups stay bounded.
  std::chrono::steady_clock::duration delivery_report = std::chrono::milliseconds(10);
};

}  // namespace zandrel::duplex
