// A session's per-interval series: bytes each way, the host-side RTT and a
// Wi-Fi client's signal and PHY rates,
// one point per interval from the session's start, complete intervals
// only. Bounded: when it reaches its cap, adjacent points merge pairwise
// and the interval doubles, so a run of any length fits. Not synchronised:
// the Manager guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfg/limits.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "duplex/client_radio.h"
#include "duplex/records.h"
#include "duplex/tcp_readings.h"

namespace zandrel::duplex {

using records::SeriesPoint;
using records::SeriesRecord;  // the answer of the series endpoint, written by writeJson

class Series {
 public:
  // cap: most points kept; must be even and at least 2.
  explicit Series(std::size_t cap = limits::kSeriesPoints);

  // Back to no points and the first interval.
  void clear();

  // The session's cumulative byte counts at `since_start` after its start,
  // with the RTT figures of that moment. Calls come in time order; one at
  // or before the previous is ignored. The bytes since the previous call
  // are spread evenly over the time between the two, so an interval's
  // share of a call that spans its boundary is proportional to time; every
  // point is a difference of whole cumulative counts, so the points add up
  // exactly to the count at the last boundary passed. The RTT and radio
  // figures are the moment's: a point holds the latest of each seen within
  // it.
  void record(Duration since_start, std::int64_t download, std::int64_t upload,
              const RttFigures& rtt, const RadioFigures& radio = {});

  const std::vector<SeriesPoint>& points() const { return points_; }
  Duration interval() const { return interval_; }

 private:
  void mergePairs();

  const std::size_t cap_;
  Duration interval_;
  std::vector<SeriesPoint> points_;
  // The last call: its time and counts.
  Duration last_at_{0};
  std::int64_t last_dl_ = 0, last_ul_ = 0;
  // The counts at the end of the last complete interval.
  std::int64_t boundary_dl_ = 0, boundary_ul_ = 0;
  // RTT figures seen so far in the interval under way.
  std::optional<double> open_rtt_dl_, open_rtt_ul_;
  RadioFigures open_radio_;  // and the radio figures
};

}  // namespace zandrel::duplex
