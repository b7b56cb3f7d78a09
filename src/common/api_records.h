// The test API's JSON records, one definition for the host that writes
// them (duplex/records.h) and the client that reads them (load/records.h).
// Members in the order of their keys on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::records {

// The answer to a start: the new session.
struct Session {
  std::string id;
  std::int64_t threads = 0;
};

// One row of a session's timeline.
struct Event {
  std::string type;            // started, stopped, interrupted, resumed, stalled, flow_resumed
  std::string at;              // the event's instant, RFC 3339
  std::int64_t outage_ms = 0;  // omitted when 0
  double download_mbps = 0;    // omitted when 0
  double upload_mbps = 0;      // omitted when 0
};

// What held one direction of a session back, over the session so far:
// shares of its streams' time, each 0..1, and the verdict, the largest of
// them ("link", "client" or "host"), or "unknown" when the time the host
// could not attribute is larger still.
struct LimitShares {
  std::string verdict;
  double link = 0;
  double client = 0;
  double host = 0;
};

// Both directions; a direction the session did not test is empty.
struct LimitedBy {
  std::optional<LimitShares> download;
  std::optional<LimitShares> upload;
};

// The session as the status and the stop answer it.
struct Snapshot {
  std::string id;  // omitted when empty
  std::string state;
  std::int64_t threads = 0;
  std::int64_t active_streams = 0;
  std::string started_at;      // omitted when empty
  std::string interrupted_at;  // omitted when empty
  double elapsed_seconds = 0;
  std::int64_t download_bytes = 0;
  std::int64_t upload_bytes = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
  double last_download_mbps = 0;
  double last_upload_mbps = 0;
  double peak_download_mbps = 0;
  double peak_upload_mbps = 0;
  double average_download_mbps = 0;
  double average_upload_mbps = 0;
  std::vector<Event> events;  // written as null when empty
  // Events of the session left out of `events`, between its first ones and
  // its latest ones; omitted when 0.
  std::int64_t events_dropped = 0;
  // The host's TCP round-trip times of the session's streams at the latest
  // monitor sample, in ms with one decimal; each omitted while it has no
  // value. Download: median tcpi_rtt of the downloading streams; upload:
  // median tcpi_rcv_rtt of the uploading streams; idle: the smallest
  // tcpi_min_rtt of all of them, the path's unloaded RTT.
  std::optional<double> rtt_download_ms;
  std::optional<double> rtt_upload_ms;
  std::optional<double> rtt_idle_ms;
  // Who limited each direction, from the host's TCP counters; omitted
  // until at least one direction has 2 s of readings.
  std::optional<LimitedBy> limited_by;

  // A live session is running or interrupted.
  bool live() const { return state == "running" || state == "interrupted"; }
};

}  // namespace zandrel::records
