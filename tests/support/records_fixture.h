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

// Three intervals, each RTT and Wi-Fi figure missing once, and the full
// status record.
inline records::SeriesRecord series() {
  return {.id = "0123456789abcdef01234567",
          .state = "interrupted",
          .threads = 17,
          .started_at = "2026-09-07T04:22:42.5Z",
          .interval_seconds = 2,
          .points = {{117'440'512, 4'194'304, 1.5, std::nullopt, -52, std::nullopt, 780},
                     {9'007'199'254'740'993, 0, std::nullopt, 0.2, std::nullopt, 866.7, 650},
                     {0, 262'144, 31.5, 27.25, -61, 173.3, std::nullopt}},
          .snapshot = fullSnapshot()};
}

// A Wi-Fi station with every member set, its two rates of two standards.
inline records::StationRecord station() {
  return {.mac = "02:00:5e:10:00:01",
          .signal_dbm = -52,
          .signal_avg_dbm = -54,
          .tx = records::RateRecord{866.7, "VHT", 9, 2, 80},
          .rx = records::RateRecord{6, "legacy", std::nullopt, std::nullopt, 20},
          .expected_throughput_mbps = 541.5,
          .tx_retries = 1204,
          .tx_failed = 3,
          .connected_seconds = 4711,
          .frequency_mhz = 5180,
          .band = "5 GHz"};
}

// The link of a client behind a Wi-Fi port, every member set.
inline records::LinkRecord wifiLink() {
  return {.client_ip = "192.168.1.10",
          .server_ip = "192.168.1.1",
          .server_interface = "br-lan",
          .mac = "02:00:5e:10:00:01",
          .interface = "br-lan",
          .port = "wlan0",
          .port_kind = "wifi",
          .speed_mbps = 1000,
          .duplex = "full",
          .wifi = station(),
          .reason = "",
          .nominal_basis = "wifi_phy",
          .nominal_download_mbps = 866.7,
          .nominal_upload_mbps = 6,
          .goodput_share = 0.65};
}

// A client the host found nothing for: only its addresses and the reason.
inline records::LinkRecord unknownLink() {
  records::LinkRecord l;
  l.client_ip = "127.0.0.1";
  l.server_ip = "127.0.0.1";
  l.server_interface = "lo";
  l.reason = "the client is this host (127.0.0.1 is a loopback address)";
  return l;
}

}  // namespace zandrel::fixture
