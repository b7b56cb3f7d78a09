/*
 * Cuts a session's cumulative byte counts into points of equal length. record closes each interval
 * that a call has reached, interpolating the counts at its end with countAt, and stores the
 * difference from the previous boundary. When the points reach the cap, mergePairs halves their
 * number and doubles the interval, and record goes on with the coarser grid. Times and counts of
 * the last call carry over from one call to the next, so calls must come in time order.
 */
#include "duplex/series.h"

#include <cmath>

namespace zandrel::duplex {

namespace {

// The later figure where it has one, else the earlier.
std::optional<double> latest(const std::optional<double>& earlier, const std::optional<double>& later) {
  return later ? later : earlier;
}

// The count at `t` on the straight line from (t0, c0) to (t1, c1), t0 < t <= t1.
std::int64_t countAt(Duration t, Duration t0, std::int64_t c0, Duration t1, std::int64_t c1) {
  // From 100 bytes at 0.5 s to 500 at 2.5 s, the count at 1 s has share 0.25 and is 200. The
  // divisor is positive because record ignores calls that do not move time forward.
  const double share = static_cast<double>((t - t0).count()) / static_cast<double>((t1 - t0).count());
  return c0 + std::llround(static_cast<double>(c1 - c0) * share);
}

}  // namespace

// An odd cap is rounded down, 7 to 6, because mergePairs works on whole pairs and would lose a
// point left over.
Series::Series(std::size_t cap) : cap_(cap < 2 ? 2 : cap & ~std::size_t{1}) { clear(); }

void Series::clear() {
  interval_ = std::chrono::seconds(1);
  points_.clear();
  last_at_ = Duration(0);
  last_dl_ = last_ul_ = boundary_dl_ = boundary_ul_ = 0;
  open_rtt_dl_.reset();
  open_rtt_ul_.reset();
  open_radio_ = RadioFigures{};
}

void Series::record(Duration at, std::int64_t download, std::int64_t upload, const RttFigures& rtt,
                    const RadioFigures& radio) {
  if (at <= last_at_) return;
  for (;;) {
    // The end is derived from the number of points, so it stays right after a merge: four points
    // of 1 s become two of 2 s, and the next interval ends at 6 s.
    const Duration end = interval_ * static_cast<std::int64_t>(points_.size() + 1);
    if (end > at) break;
    const std::int64_t dl = countAt(end, last_at_, last_dl_, at, download);
    const std::int64_t ul = countAt(end, last_at_, last_ul_, at, upload);
    // Only the first interval closed by a call gets the open figures; they are reset below, so
    // further intervals closed by the same call hold none.
    points_.push_back(SeriesPoint{dl - boundary_dl_, ul - boundary_ul_, open_rtt_dl_, open_rtt_ul_,
                                  open_radio_.signal_dbm, open_radio_.tx_mbps, open_radio_.rx_mbps});
    boundary_dl_ = dl;
    boundary_ul_ = ul;
    open_rtt_dl_.reset();
    open_rtt_ul_.reset();
    open_radio_ = RadioFigures{};
    if (points_.size() >= cap_) mergePairs();
  }
  // This moment's figures belong to the interval that holds it.
  if (rtt.download_ms) open_rtt_dl_ = rtt.download_ms;
  if (rtt.upload_ms) open_rtt_ul_ = rtt.upload_ms;
  open_radio_ = {latest(open_radio_.signal_dbm, radio.signal_dbm), latest(open_radio_.tx_mbps, radio.tx_mbps),
                 latest(open_radio_.rx_mbps, radio.rx_mbps)};
  last_at_ = at;
  last_dl_ = download;
  last_ul_ = upload;
}

void Series::mergePairs() {
  const std::size_t half = points_.size() / 2;
  // Merging in place works because slot i is written after points 2i and 2i + 1 have been read,
  // and later pairs lie further on.
  for (std::size_t i = 0; i < half; ++i) {
    const SeriesPoint& a = points_[2 * i];
    const SeriesPoint& b = points_[2 * i + 1];
    SeriesPoint m{a.download_bytes + b.download_bytes, a.upload_bytes + b.upload_bytes,
                  latest(a.rtt_download_ms, b.rtt_download_ms), latest(a.rtt_upload_ms, b.rtt_upload_ms),
                  latest(a.wifi_signal_dbm, b.wifi_signal_dbm), latest(a.wifi_tx_mbps, b.wifi_tx_mbps),
                  latest(a.wifi_rx_mbps, b.wifi_rx_mbps)};
    points_[i] = m;
  }
  points_.resize(half);
  interval_ *= 2;
}

}  // namespace zandrel::duplex
