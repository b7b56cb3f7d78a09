// The test API's JSON records, one definition for the host that writes
// them (duplex/records.h) and the client that reads them (load/records.h).
//
// Each record's keys are listed once, in memberList() beside it: in the
// order of the keys on the wire, each with the member it holds and its
// Rule. The host's writer (common/api_records_json.h), the client's reader
// (load/records.h) and the console's js/schema.js (made at build time by
// schema_js.cpp) all come from these lists: a new member is one line in its
// record and one in its list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zandrel::records {

// How a member stands on the wire when it is blank: 0, an empty text or
// list, or an optional without a value.
enum class Rule {
  always,      // written whatever its value
  omit_blank,  // left out when blank
  null_blank,  // written as null when blank
  // A list of records written as one array per member of the record, each
  // under that member's key, in its place in the list (each element by the
  // member's own rule, null_blank as null).
  columns,
};

// One key of record R and the field of R it holds.
template <typename R, typename T>
struct Member {
  std::string_view key;
  T R::*field;
  Rule rule;
};

template <typename R, typename T>
constexpr Member<R, T> member(std::string_view key, T R::*field, Rule rule = Rule::always) {
  return {key, field, rule};
}

// A record is a type with a member list: memberList(const R*) found by
// argument-dependent lookup, a std::tuple of Member.
template <typename R>
concept Record = requires { memberList(static_cast<const R*>(nullptr)); };

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Calls f(m) for each Member m of R, in wire order.
template <Record R, typename F>
constexpr void forEachMember(F&& f) {
  std::apply([&f](const auto&... m) { (f(m), ...); }, memberList(static_cast<const R*>(nullptr)));
}

// The answer to a start: the new session.
struct Session {
  std::string id;
  std::int64_t threads = 0;

  bool operator==(const Session&) const = default;
};

constexpr auto memberList(const Session*) {
  return std::tuple{member("id", &Session::id), member("threads", &Session::threads)};
}

// One row of a session's timeline.
struct Event {
  std::string type;            // started, stopped, interrupted, resumed, stalled, flow_resumed
  std::string at;              // the event's instant, RFC 3339
  std::int64_t outage_ms = 0;  // omitted when 0
  double download_mbps = 0;    // omitted when 0
  double upload_mbps = 0;      // omitted when 0

  bool operator==(const Event&) const = default;
};

constexpr auto memberList(const Event*) {
  return std::tuple{member("type", &Event::type), member("at", &Event::at),
                    member("outage_ms", &Event::outage_ms, Rule::omit_blank),
                    member("download_mbps", &Event::download_mbps, Rule::omit_blank),
                    member("upload_mbps", &Event::upload_mbps, Rule::omit_blank)};
}

// What held one direction of a session back, over the session so far:
// shares of its streams' time, each 0..1, and the verdict, the largest of
// them ("link", "client" or "host"), or "unknown" when the time the host
// could not attribute is larger still.
struct LimitShares {
  std::string verdict;
  double link = 0;
  double client = 0;
  double host = 0;

  bool operator==(const LimitShares&) const = default;
};

constexpr auto memberList(const LimitShares*) {
  return std::tuple{member("verdict", &LimitShares::verdict), member("link", &LimitShares::link),
                    member("client", &LimitShares::client), member("host", &LimitShares::host)};
}

// Both directions; a direction the session did not test is empty.
struct LimitedBy {
  std::optional<LimitShares> download;
  std::optional<LimitShares> upload;

  bool operator==(const LimitedBy&) const = default;
};

constexpr auto memberList(const LimitedBy*) {
  return std::tuple{member("download", &LimitedBy::download, Rule::omit_blank),
                    member("upload", &LimitedBy::upload, Rule::omit_blank)};
}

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

  bool operator==(const Snapshot&) const = default;
};

constexpr auto memberList(const Snapshot*) {
  using S = Snapshot;
  return std::tuple{member("id", &S::id, Rule::omit_blank),
                    member("state", &S::state),
                    member("threads", &S::threads),
                    member("active_streams", &S::active_streams),
                    member("started_at", &S::started_at, Rule::omit_blank),
                    member("interrupted_at", &S::interrupted_at, Rule::omit_blank),
                    member("elapsed_seconds", &S::elapsed_seconds),
                    member("download_bytes", &S::download_bytes),
                    member("upload_bytes", &S::upload_bytes),
                    member("download_mbps", &S::download_mbps),
                    member("upload_mbps", &S::upload_mbps),
                    member("last_download_mbps", &S::last_download_mbps),
                    member("last_upload_mbps", &S::last_upload_mbps),
                    member("peak_download_mbps", &S::peak_download_mbps),
                    member("peak_upload_mbps", &S::peak_upload_mbps),
                    member("average_download_mbps", &S::average_download_mbps),
                    member("average_upload_mbps", &S::average_upload_mbps),
                    member("events", &S::events, Rule::null_blank),
                    member("events_dropped", &S::events_dropped, Rule::omit_blank),
                    member("rtt_download_ms", &S::rtt_download_ms, Rule::omit_blank),
                    member("rtt_upload_ms", &S::rtt_upload_ms, Rule::omit_blank),
                    member("rtt_idle_ms", &S::rtt_idle_ms, Rule::omit_blank),
                    member("limited_by", &S::limited_by, Rule::omit_blank)};
}

// One interval of a session's per-interval series (duplex/series.h).
struct SeriesPoint {
  std::int64_t download_bytes = 0;
  std::int64_t upload_bytes = 0;
  std::optional<double> rtt_download_ms;  // the latest figure seen in the interval
  std::optional<double> rtt_upload_ms;

  bool operator==(const SeriesPoint&) const = default;
};

constexpr auto memberList(const SeriesPoint*) {
  return std::tuple{member("download_bytes", &SeriesPoint::download_bytes),
                    member("upload_bytes", &SeriesPoint::upload_bytes),
                    member("rtt_download_ms", &SeriesPoint::rtt_download_ms, Rule::null_blank),
                    member("rtt_upload_ms", &SeriesPoint::rtt_upload_ms, Rule::null_blank)};
}

// The answer of the series endpoint for one session: its points as one
// array per member, then its status record.
struct SeriesRecord {
  std::string id;
  std::string state;
  std::int64_t threads = 0;
  std::string started_at;
  std::int64_t interval_seconds = 1;
  std::vector<SeriesPoint> points;
  Snapshot snapshot;

  bool operator==(const SeriesRecord&) const = default;
};

constexpr auto memberList(const SeriesRecord*) {
  using R = SeriesRecord;
  return std::tuple{member("id", &R::id),
                    member("state", &R::state),
                    member("threads", &R::threads),
                    member("started_at", &R::started_at),
                    member("interval_seconds", &R::interval_seconds),
                    member("points", &R::points, Rule::columns),
                    member("snapshot", &R::snapshot)};
}

}  // namespace zandrel::records
