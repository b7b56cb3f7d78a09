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
  // A Wi-Fi client's station as the host's driver last saw it within the
  // interval: its signal, and the PHY rates to it (tx, the download) and
  // from it (rx, the upload); empty for a client that is not wireless.
  std::optional<double> wifi_signal_dbm;
  std::optional<double> wifi_tx_mbps;
  std::optional<double> wifi_rx_mbps;

  bool operator==(const SeriesPoint&) const = default;
};

constexpr auto memberList(const SeriesPoint*) {
  using P = SeriesPoint;
  return std::tuple{member("download_bytes", &P::download_bytes),
                    member("upload_bytes", &P::upload_bytes),
                    member("rtt_download_ms", &P::rtt_download_ms, Rule::null_blank),
                    member("rtt_upload_ms", &P::rtt_upload_ms, Rule::null_blank),
                    member("wifi_signal_dbm", &P::wifi_signal_dbm, Rule::null_blank),
                    member("wifi_tx_mbps", &P::wifi_tx_mbps, Rule::null_blank),
                    member("wifi_rx_mbps", &P::wifi_rx_mbps, Rule::null_blank)};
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

// One direction's last PHY rate of a Wi-Fi station (netinfo::WifiRate).
struct RateRecord {
  std::optional<double> bitrate_mbps;
  std::string standard;  // "EHT", "HE", "VHT", "HT" or "legacy"
  std::optional<std::int64_t> mcs;
  std::optional<std::int64_t> nss;
  std::int64_t width_mhz = 20;

  bool operator==(const RateRecord&) const = default;
};

constexpr auto memberList(const RateRecord*) {
  using R = RateRecord;
  return std::tuple{member("bitrate_mbps", &R::bitrate_mbps, Rule::null_blank),
                    member("standard", &R::standard), member("mcs", &R::mcs, Rule::null_blank),
                    member("nss", &R::nss, Rule::null_blank), member("width_mhz", &R::width_mhz)};
}

// What a wireless device's driver knows of one associated station
// (netinfo::WifiStation): tx is this end's rate to the station, rx the
// station's to this end.
struct StationRecord {
  std::string mac;
  std::optional<std::int64_t> signal_dbm;
  std::optional<std::int64_t> signal_avg_dbm;
  std::optional<RateRecord> tx;
  std::optional<RateRecord> rx;
  std::optional<double> expected_throughput_mbps;
  std::optional<std::int64_t> tx_retries;
  std::optional<std::int64_t> tx_failed;
  std::optional<std::int64_t> connected_seconds;
  std::optional<std::int64_t> frequency_mhz;
  std::string band;  // "2.4 GHz", "5 GHz", "6 GHz", "60 GHz"; empty when unknown

  bool operator==(const StationRecord&) const = default;
};

constexpr auto memberList(const StationRecord*) {
  using S = StationRecord;
  return std::tuple{member("mac", &S::mac),
                    member("signal_dbm", &S::signal_dbm, Rule::null_blank),
                    member("signal_avg_dbm", &S::signal_avg_dbm, Rule::null_blank),
                    member("tx", &S::tx, Rule::null_blank),
                    member("rx", &S::rx, Rule::null_blank),
                    member("expected_throughput_mbps", &S::expected_throughput_mbps, Rule::null_blank),
                    member("tx_retries", &S::tx_retries, Rule::null_blank),
                    member("tx_failed", &S::tx_failed, Rule::null_blank),
                    member("connected_seconds", &S::connected_seconds, Rule::null_blank),
                    member("frequency_mhz", &S::frequency_mhz, Rule::null_blank),
                    member("band", &S::band)};
}

// The answer of the link endpoint: the requesting client's own link as the
// host's kernel knows it (netinfo::ClientLink), with the addresses and the
// host interface it was looked up for, and the link's nominal rate each
// way (common/link_nominal.h) where one is known.
struct LinkRecord {
  std::string client_ip;
  std::string server_ip;
  std::string server_interface;  // as the ping endpoint names it; empty when unknown
  std::string mac;
  std::string interface;
  std::string port;
  std::string port_kind;  // "ethernet", "switch", "wifi", "bridge", "other" or empty
  std::optional<std::int64_t> speed_mbps;
  std::string duplex;  // "full", "half", "unknown" or empty
  std::optional<StationRecord> wifi;
  std::string reason;  // empty when every step of the lookup succeeded
  // "port" (the port's speed), "wifi_phy" (the station's PHY rates) or
  // empty when no nominal rate is known.
  std::string nominal_basis;
  std::optional<double> nominal_download_mbps;
  std::optional<double> nominal_upload_mbps;
  // The share of the nominal rate that TCP can carry as goodput; 0 when
  // no nominal rate is known.
  double goodput_share = 0;

  bool operator==(const LinkRecord&) const = default;
};

constexpr auto memberList(const LinkRecord*) {
  using L = LinkRecord;
  return std::tuple{member("client_ip", &L::client_ip),
                    member("server_ip", &L::server_ip),
                    member("server_interface", &L::server_interface),
                    member("mac", &L::mac),
                    member("interface", &L::interface),
                    member("port", &L::port),
                    member("port_kind", &L::port_kind),
                    member("speed_mbps", &L::speed_mbps, Rule::null_blank),
                    member("duplex", &L::duplex),
                    member("wifi", &L::wifi, Rule::null_blank),
                    member("reason", &L::reason),
                    member("nominal_basis", &L::nominal_basis),
                    member("nominal_download_mbps", &L::nominal_download_mbps, Rule::null_blank),
                    member("nominal_upload_mbps", &L::nominal_upload_mbps, Rule::null_blank),
                    member("goodput_share", &L::goodput_share)};
}

}  // namespace zandrel::records
