// The link lookups as the test API's records (common/api_records.h): the
// host's view of a client's link, for its link endpoint and the series, and
// a Wi-Fi client's own view of its access point, for zandrel-load.
#pragma once

#include <string>

#include "common/api_records.h"
#include "netinfo/client_link.h"
#include "netinfo/interface_info.h"
#include "netinfo/wifi_station.h"

namespace zandrel::netinfo {

// Rates in Mbit/s, counters as they are.
records::StationRecord stationRecord(const WifiStation& station);

// The link of the client at client_ip that reached this host at server_ip
// (both canonical address texts): server_interface is the interface that
// carries server_ip, as the ping endpoint names it, and the lookup runs
// for it; the nominal members are filled in. Never throws; what could not
// be learned is the reason.
records::LinkRecord lookUpLink(const std::string& client_ip, const std::string& server_ip,
                               const std::string& sys_net_root = kSysNetRoot);

// This host's own Wi-Fi for a connection from local_ip: the interface that
// carries it, and, when that is wireless, the station it lists first (its
// access point). `reason` says why there is none.
struct OwnWifi {
  std::string interface;
  std::optional<records::StationRecord> station;
  std::string reason;  // empty when station is set
};
OwnWifi readOwnWifi(const std::string& local_ip, const std::string& sys_net_root = kSysNetRoot);

}  // namespace zandrel::netinfo
