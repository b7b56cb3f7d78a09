// The test API's records filled once for every test that needs them: every
// member set, each to a value of its own, so that a member a writer or a
// reader leaves out shows. The host's answers for them are the golden files
// of tests/common/golden, which the console's tests read as their fixture
// (tests/web/unit/records_fixture.mjs). Header-only so every test folder can
// use it.
#pragma once

#include <string>
#include <vector>

#include "common/api_records.h"

namespace zandrel::fixture {

inline records::Session session() { return {"0123456789abcdef01234567", 17}; }

// Each verdict once, a share at 0 once (shares are written even then).
inline records::LimitedBy limitedBy() {
  return {records::LimitShares{"link", 0.875, 0.0625, 0.0625}, records::LimitShares{"unknown", 0.25, 0.125, 0}};
}

// One event of each type with every member set, then one with its
// omissible members at 0.
inline std::vector<records::Event> events() {
  std::vector<records::Event> out;
  int i = 1;
  for (const char* type : {"started", "stopped", "interrupted", "resumed", "stalled", "flow_resumed"}) {
    out.push_back({type, "2026-09-07T04:22:4" + std::to_string(i) + "Z", 100 * i + 7, 10.5 * i, 20.25 * i});
    ++i;
  }
  out.push_back({"stalled", "2026-09-07T04:22:50.25+02:00", 0, 0, 0});
  return out;
}

// A live session's status record with every member present.
inline records::Snapshot fullSnapshot() {
  return {
      .id = "0123456789abcdef01234567",
      .state = "interrupted",
      .threads = 17,
      .active_streams = 23,
      .started_at = "2026-09-07T04:22:42.5Z",
      .interrupted_at = "2026-09-07T04:22:50.25+02:00",
      .elapsed_seconds = 8.75,
      .download_bytes = 9'007'199'254'740'993,  // 2^53 + 1: no double on the way
      .upload_bytes = 4'294'967'311,
      .download_mbps = 941.5,
      .upload_mbps = 812.25,
      .last_download_mbps = 933.125,
      .last_upload_mbps = 805.0625,
      .peak_download_mbps = 949.75,
      .peak_upload_mbps = 830.5,
      .average_download_mbps = 901.375,
      .average_upload_mbps = 1e-7,
      .events = events(),
      .events_dropped = 42,
      .rtt_download_ms = 31.5,
      .rtt_upload_ms = 27.25,
      .rtt_idle_ms = 0.5,
      .limited_by = limitedBy(),
  };
}

// The idle host's record: every omissible member left out, events null.
inline records::Snapshot idleSnapshot() {
  records::Snapshot s;
  s.state = "idle";
  return s;
}

// Three intervals, each RTT figure missing once, and the full status record.
inline records::SeriesRecord series() {
  return {.id = "0123456789abcdef01234567",
          .state = "interrupted",
          .threads = 17,
          .started_at = "2026-09-07T04:22:42.5Z",
          .interval_seconds = 2,
          .points = {{117'440'512, 4'194'304, 1.5, std::nullopt},
                     {9'007'199'254'740'993, 0, std::nullopt, 0.2},
                     {0, 262'144, 31.5, 27.25}},
          .snapshot = fullSnapshot()};
}

}  // namespace zandrel::fixture
