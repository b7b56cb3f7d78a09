// When streams report what their peers acknowledged: instants on one grid
// of the steady clock for the whole process, so that the host wakes once per
// period for all its streams and a 250 ms rate sample always spans the same
// number of reports.
#pragma once

#include <atomic>
#include <chrono>

namespace zandrel::duplex {

using GridClock = std::chrono::steady_clock;

// The period while `writers` streams have a download message under way:
// `base` up to 16 of them, 5/2 of it up to 32, 5 times it beyond. Every
// one divides 250 ms when base is 10 ms; with many streams a report moves
// a small share of a sample, and the wake-ups stay bounded (at most 1,600 a
// second at 10 ms).
GridClock::duration deliveryReportPeriod(GridClock::duration base, int writers);

// The first multiple of period after now.
GridClock::time_point nextGridPoint(GridClock::time_point now, GridClock::duration period);

// Held by a stream while one of its download messages is under way; counts
// them for the whole process.
class MessageUnderWay {
 public:
  MessageUnderWay() { count_.fetch_add(1, std::memory_order_relaxed); }
  ~MessageUnderWay() { count_.fetch_sub(1, std::memory_order_relaxed); }
  MessageUnderWay(const MessageUnderWay&) = delete;
  MessageUnderWay& operator=(const MessageUnderWay&) = delete;

  static int count() { return count_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int> count_{0};
};

}  // namespace zandrel::duplex
