// What a run measured, and its printed forms: iperf-style interval lines
// and a text summary (the default), one JSON object for scripts (--json),
// one JSON object per line as the run goes (--json-stream), or CSV rows of
// the intervals (--csv).
//
// The figures come in three groups, each over a span of its own:
// - the average: the bytes of the interval lines over the lines' span, from
//   the launch of the streams to the end of the last line, so that it is
//   exactly the time-weighted mean of the lines;
// - at the end: the client's counts when the stop answered (with --join,
//   when it closed its own streams), beside the server's counts in the
//   same answer; the server counts nothing after its stop;
// - everything: what the client counted until its streams ended, which
//   adds what came after the stop (the download messages under way, which
//   the server finishes or cuts within its stop grace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "load/link_report.h"
#include "load/records.h"
#include "load/responsiveness.h"

namespace zandrel::load {

// Payload counted by the client, summed over its streams.
struct Totals {
  std::uint64_t download_bytes = 0;     // every payload byte received
  std::uint64_t download_messages = 0;  // whole messages received
  std::uint64_t upload_bytes = 0;       // every payload byte written
  std::uint64_t upload_messages = 0;    // whole messages written
  std::uint64_t upload_acked = 0;       // payload the server's TCP acknowledged
};

struct Interval {
  double start = 0;  // seconds since the streams were launched
  double end = 0;
  // Counted by the client within the interval: download as received,
  // upload as the server's TCP acknowledged it (what the client's kernel
  // merely holds has not crossed the link).
  std::uint64_t download_bytes = 0;
  std::uint64_t upload_bytes = 0;
  double download_mbps = 0;  // the same, as a rate
  double upload_mbps = 0;
  std::optional<double> server_download_mbps;  // the server's last sample, when it answered
  std::optional<double> server_upload_mbps;
  // The median latency of the foreign probes that ended within the
  // interval, in ms, when any did.
  std::optional<double> loaded_ms;
  // The server's view of who limits each direction so far, when it has one.
  std::optional<LimitedBy> server_limited_by;
};


// Turns cumulative totals read at successive instants into intervals. The
// totals at the origin are zero.
class IntervalMeter {
 public:
  explicit IntervalMeter(Instant origin) : origin_(origin), last_at_(origin) {}
  Interval next(Instant now, const Totals& totals);

 private:
  Instant origin_;
  Instant last_at_;
  Totals last_{};
};

// The summary average: the interval lines taken together.
struct SpanAverage {
  double start = 0;  // the first line's start
  double end = 0;    // the last line's end
  std::uint64_t download_bytes = 0;
  std::uint64_t upload_bytes = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
};

// Sums the lines' bytes over their span; zeros for no lines. The lines are
// expected back to back, as IntervalMeter makes them.
SpanAverage averageOf(const std::vector<Interval>& lines);

struct RunReport {
  std::string url;
  std::string id;
  std::int64_t threads = 0;
  std::string dir;
  bool joined = false;
  double seconds = 0;  // asked for
  int streams_opened = 0;
  std::vector<Interval> intervals;  // the summary average is theirs
  // The end of the client's part: the stop's answer, or with --join (or a
  // session ended elsewhere) the closing of its own streams.
  double end_seconds = 0;  // since the streams were launched
  Totals at_end;           // the client's counts then
  Totals local;            // everything the client counted, until its streams ended
  std::uint64_t cut_messages = 0;  // download messages cut short by the end
  // The server once had more streams of the session open than this run:
  // someone else took part, and the server's counts hold their bytes too.
  bool shared = false;
  // The last snapshot: the stop's answer, or the last status. With --join
  // it is the whole session's, every participant's since its start.
  std::optional<Snapshot> server;
  std::vector<std::string> problems;  // one line each
  Responsiveness responsiveness;
  std::uint64_t probes_failed = 0;  // foreign probes without a usable answer, not in the samples
  LinkView link{};  // the link under the run, from both ends
};

// 1234567 as "1,234,567".
std::string groupDigits(std::uint64_t v);
// The same with a sign: "+1,234", "-1,234", "0".
std::string groupDigitsSigned(std::int64_t v);
// A rate or a time with `decimals` digits after the point and its whole
// part grouped: 12345.678 with 1 as "12,345.7".
std::string groupFixed(double v, int decimals);

std::string intervalHeader();
std::string intervalLine(const Interval& i);
std::string summaryText(const RunReport& r);
std::string summaryJson(const RunReport& r);

// The lines of --json-stream, each one JSON object and a line feed: the
// start (the run's settings and its idle latency), one per interval, and
// the end, which is the summaryJson object with "event":"end" first.
std::string streamStartLine(const RunReport& r);
std::string streamIntervalLine(const Interval& i);
std::string streamEndLine(const RunReport& r);

// The lines of --csv: the header, and one row per interval (its end in
// seconds, download and upload Mbit/s, the loaded latency in ms or empty,
// and the link's nominal rate each way in Mbit/s or empty).
std::string csvHeader();
std::string csvRow(const Interval& i, const records::Nominal& nominal = {});

}  // namespace zandrel::load
