// The JSON records of the test API: Session, Event, Snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json_writer.h"

namespace zandrel::duplex {

struct Session {
  std::string id;
  std::int64_t threads = 0;
};

struct Event {
  std::string type;            // started, stopped, interrupted, resumed, stalled, flow_resumed
  std::string at;              // formatTime of the event's instant
  std::int64_t outage_ms = 0;  // omitted when 0
  double download_mbps = 0;    // omitted when 0
  double upload_mbps = 0;      // omitted when 0
};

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
};

void writeJson(JsonWriter& w, const Session& s);
void writeJson(JsonWriter& w, const Event& e);
void writeJson(JsonWriter& w, const Snapshot& s);

// RFC 3339 in the local zone (TZ honoured): fraction only when not zero,
// trailing zeros dropped; Z for a zero offset, else +hh:mm / -hh:mm.
std::string formatTime(const Instant& t);

// Fills the buffer with cryptographically strong random bytes; false when
// the source fails.
using RandomFill = bool (*)(unsigned char* buf, std::size_t len);
bool systemRandom(unsigned char* buf, std::size_t len);  // getrandom(2)

// 24 lowercase hex digits from 12 random bytes; when fill fails, the id of
// timeOfDayID(now).
std::string randomID(const Instant& now, RandomFill fill = systemRandom);
// The same, with the system clock and random source.
std::string randomID();
// The hex of the local time of day "HHMMSS.uuuuuu" (26 digits).
std::string timeOfDayID(const Instant& now);

}  // namespace zandrel::duplex
