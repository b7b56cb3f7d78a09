// The Wi-Fi figures of a session's client for its per-second series: the
// station's signal and the PHY rates each way, as the host's driver knows
// them. The client is the peer of the session's first stream. Looked up on
// the monitor's ticks, at most once per whole second of the session and
// never under a lock; a client whose first lookup finds it is not behind a
// Wi-Fi port (wired, routed, this host itself) is not looked up again.
// Has its own mutex, never held together with the manager's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/api_records.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace zandrel::duplex {

// One moment's figures; empty where unknown.
struct RadioFigures {
  std::optional<double> signal_dbm;
  std::optional<double> tx_mbps;  // the host's rate to the client: the download's
  std::optional<double> rx_mbps;  // the client's rate to the host: the upload's
};

// A station's figures: its last signal (else the driver's average) and its
// last rates.
RadioFigures radioFiguresOf(const records::StationRecord& station);

class ClientRadio {
 public:
  // The client's link for its address and the host's address it reached
  // (canonical texts). May take a few netlink round trips.
  using Lookup =
      std::function<records::LinkRecord(const std::string& client_ip, const std::string& server_ip)>;

  // netinfo::lookUpLink on the system's device tree.
  ClientRadio();

  // For tests: another source of links. Set before the first session.
  void setLookup(Lookup lookup) EXCLUDES(mu_);

  // A stream of the session that started at `started` came from client_ip
  // to server_ip: the first call for a session names its client, later
  // ones change nothing.
  void noteClient(std::string_view session_id, Instant started, const std::string& client_ip,
                  const std::string& server_ip) EXCLUDES(mu_);

  // The figures at instant t: looked up when the session's client is known,
  // may be on Wi-Fi, and was not yet looked up within t's whole second of
  // the session; empty otherwise. Blocks for the lookup, outside the lock.
  RadioFigures sample(std::string_view session_id, Instant t) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;  // guards every field below
  Lookup lookup_ GUARDED_BY(mu_);
  std::string session_id_ GUARDED_BY(mu_);  // whose client is named below
  Instant started_ GUARDED_BY(mu_);
  std::string client_ip_ GUARDED_BY(mu_);
  std::string server_ip_ GUARDED_BY(mu_);
  bool wireless_ GUARDED_BY(mu_) = true;  // false once a lookup found another port
  std::int64_t looked_second_ GUARDED_BY(mu_) = -1;  // the session's second of the last lookup
};

}  // namespace zandrel::duplex
