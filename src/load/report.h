// What a run measured, and its two printed forms: iperf-style interval lines
// plus a text summary, or one JSON object for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "load/records.h"

namespace zandrel::load {

// Payload counted by the client, summed over its streams.
struct Totals {
  std::uint64_t download_bytes = 0;     // every payload byte received
  std::uint64_t download_messages = 0;  // whole messages received
  std::uint64_t upload_bytes = 0;       // every payload byte written
  std::uint64_t upload_messages = 0;    // whole messages written
};

struct Interval {
  double start = 0;  // seconds since the streams were launched
  double end = 0;
  double download_mbps = 0;  // as the client counted
  double upload_mbps = 0;
  std::optional<double> server_download_mbps;  // the server's last sample, when it answered
  std::optional<double> server_upload_mbps;
};

// bytes * 8 / seconds / 1e6; 0 for a span that is not positive.
double mbps(std::uint64_t bytes, double seconds);

// Turns cumulative totals read at successive instants into intervals.
class IntervalMeter {
 public:
  explicit IntervalMeter(Instant origin) : origin_(origin), last_at_(origin) {}
  Interval next(Instant now, const Totals& totals);

 private:
  Instant origin_;
  Instant last_at_;
  Totals last_{};
};

struct RunReport {
  std::string url;
  std::string id;
  std::int64_t threads = 0;
  std::string dir;
  bool joined = false;
  double seconds = 0;        // asked for
  double local_seconds = 0;  // the client's span: the session's start (or the join) to its end
  Totals local;
  int streams_opened = 0;
  std::optional<Snapshot> server;  // the last snapshot: the stop's answer, or the last status
  std::vector<Interval> intervals;
  std::vector<std::string> problems;  // one line each
};

std::string intervalHeader();
std::string intervalLine(const Interval& i);
std::string summaryText(const RunReport& r);
std::string summaryJson(const RunReport& r);

}  // namespace zandrel::load
