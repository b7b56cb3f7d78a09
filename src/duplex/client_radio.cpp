/*
 * Supplies radio figures for one session's client at a time. noteClient() names the client and
 * resets the lookup state; sample() claims the current second under the lock, runs the slow lookup
 * without it, then locks again to record a client that is not on Wi-Fi.
 */
#include "duplex/client_radio.h"

#include <chrono>
#include <utility>

#include "netinfo/link_record.h"

namespace zandrel::duplex {

RadioFigures radioFiguresOf(const records::StationRecord& station) {
  RadioFigures out;
  const auto& signal = station.signal_dbm ? station.signal_dbm : station.signal_avg_dbm;
  if (signal) out.signal_dbm = static_cast<double>(*signal);
  if (station.tx) out.tx_mbps = station.tx->bitrate_mbps;
  if (station.rx) out.rx_mbps = station.rx->bitrate_mbps;
  return out;
}

ClientRadio::ClientRadio()
    : lookup_([](const std::string& client_ip, const std::string& server_ip) {
        return netinfo::lookUpLink(client_ip, server_ip);
      }) {}

void ClientRadio::setLookup(Lookup lookup) {
  MutexLock lock(mu_);
  lookup_ = std::move(lookup);
}

void ClientRadio::noteClient(std::string_view session_id, Instant started,
                             const std::string& client_ip, const std::string& server_ip) {
  MutexLock lock(mu_);
  if (session_id.empty() || session_id == session_id_) return;
  session_id_ = std::string(session_id);
  started_ = started;
  client_ip_ = client_ip;
  server_ip_ = server_ip;
  wireless_ = true;
  // No second of a running session equals -1, so its first sample is looked up.
  looked_second_ = -1;
}

RadioFigures ClientRadio::sample(std::string_view session_id, Instant t) {
  Lookup lookup;
  std::string client_ip, server_ip;
  {
    MutexLock lock(mu_);
    if (session_id.empty() || session_id != session_id_ || !wireless_) return {};
    // Cut to whole seconds: samples at 2.1 s and 2.9 s both give 2, and the later one returns
    // empty.
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(t - started_).count();
    if (second == looked_second_) return {};
    // Claimed before the lock is released, so a concurrent sample in the same second does not look
    // up too.
    looked_second_ = second;
    lookup = lookup_;
    client_ip = client_ip_;
    server_ip = server_ip_;
  }
  const records::LinkRecord link = lookup(client_ip, server_ip);
  if (link.port_kind != "wifi") {
    MutexLock lock(mu_);
    // Another session may have been noted during the lookup; this result must not mark its client
    // as wired.
    if (session_id == session_id_) wireless_ = false;
    return {};
  }
  return link.wifi ? radioFiguresOf(*link.wifi) : RadioFigures{};
}

}  // namespace zandrel::duplex
