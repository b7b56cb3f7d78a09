// The test API's JSON records as the client reads them. Unknown members are
// ignored and missing ones stay at their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::load {

struct SessionInfo {
  std::string id;
  std::int64_t threads = 0;
};

struct Event {
  std::string type;
  std::string at;
  std::int64_t outage_ms = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
};

struct Snapshot {
  std::string id;
  std::string state;
  std::int64_t threads = 0;
  std::int64_t active_streams = 0;
  double elapsed_seconds = 0;
  std::int64_t download_bytes = 0;
  std::int64_t upload_bytes = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
  double peak_download_mbps = 0;
  double peak_upload_mbps = 0;
  double average_download_mbps = 0;
  double average_upload_mbps = 0;
  std::vector<Event> events;
  // The host's TCP RTT estimates of the session's streams, in ms, when it
  // gives them: the download direction's (tcpi_rtt), the upload
  // direction's (tcpi_rcv_rtt), and the path's unloaded RTT.
  std::optional<double> rtt_download_ms, rtt_upload_ms, rtt_idle_ms;

  bool live() const { return state == "running" || state == "interrupted"; }
};

// nullopt when the text is not a JSON object of the expected shape.
std::optional<SessionInfo> parseSession(std::string_view json);
std::optional<Snapshot> parseSnapshot(std::string_view json);

}  // namespace zandrel::load
