/*
 * Turns link and station readings into the records of the API. Both lookups begin by finding the
 * interface that carries a local address. The client lookup passes that name on and copies
 * whatever came back, reason included; the host's own lookup goes step by step from interface to
 * wireless check to index to station, and stops with a reason at the first step that fails.
 */
#include "netinfo/link_record.h"

#include <net/if.h>
#include <unistd.h>

#include "common/link_nominal.h"

namespace zandrel::netinfo {

namespace {

// Divides in floating point so that the fraction survives: 866700 kbit/s gives 866.7. An absent
// rate stays absent and does not become 0.
std::optional<double> mbpsOf(const std::optional<std::uint64_t>& kbps) {
  if (!kbps) return std::nullopt;
  return static_cast<double>(*kbps) / 1000.0;
}

// Brings the differing integer types of the readings to the one type the records use; an absent
// value stays absent.
template <typename T>
std::optional<std::int64_t> wide(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<records::RateRecord> rateRecord(const std::optional<WifiRate>& r) {
  if (!r) return std::nullopt;
  return records::RateRecord{mbpsOf(r->bitrate_kbps), r->standard, wide(r->mcs), wide(r->nss),
                             r->width_mhz};
}

// Either entry in the device's folder is enough, and only its existence is tested. The name must
// not be empty; readOwnWifi returns before this call when it is.
bool wireless(const std::string& name, const std::string& sys_net_root) {
  const std::string dir = sys_net_root + "/" + name + "/";
  return ::access((dir + "wireless").c_str(), F_OK) == 0 ||
         ::access((dir + "phy80211").c_str(), F_OK) == 0;
}

}  // namespace

records::StationRecord stationRecord(const WifiStation& s) {
  records::StationRecord out;
  out.mac = s.mac;
  out.signal_dbm = wide(s.signal_dbm);
  out.signal_avg_dbm = wide(s.signal_avg_dbm);
  out.tx = rateRecord(s.tx);
  out.rx = rateRecord(s.rx);
  if (s.expected_throughput_kbps)
    out.expected_throughput_mbps = static_cast<double>(*s.expected_throughput_kbps) / 1000.0;
  out.tx_retries = wide(s.tx_retries);
  out.tx_failed = wide(s.tx_failed);
  out.connected_seconds = wide(s.connected_seconds);
  out.frequency_mhz = wide(s.frequency_mhz);
  out.band = s.band;
  return out;
}

records::LinkRecord lookUpLink(const std::string& client_ip, const std::string& server_ip,
                               const std::string& sys_net_root) {
  records::LinkRecord out;
  out.client_ip = client_ip;
  out.server_ip = server_ip;
  out.server_interface = interfaceForAddress(server_ip, sys_net_root).Name;
  // An empty server_interface is passed on as it is, and the lookup then searches the neighbours
  // of every interface.
  const ClientLink link = readClientLink(client_ip, out.server_interface, sys_net_root);
  out.mac = link.mac;
  out.interface = link.interface;
  out.port = link.port;
  out.port_kind = link.port_kind;
  out.speed_mbps = wide(link.speed_mbps);
  out.duplex = link.duplex;
  if (link.wifi) out.wifi = stationRecord(*link.wifi);
  out.reason = link.reason;
  // Runs after the copies, so that it is handed the record with its measured fields in place.
  records::fillNominal(out);
  return out;
}

OwnWifi readOwnWifi(const std::string& local_ip, const std::string& sys_net_root) {
  OwnWifi out;
  out.interface = interfaceForAddress(local_ip, sys_net_root).Name;
  if (out.interface.empty()) {
    out.reason = "no interface of this host carries " + local_ip;
    return out;
  }
  if (!wireless(out.interface, sys_net_root)) {
    out.reason = "the connection runs over " + out.interface + ", which is not wireless";
    return out;
  }
  const unsigned index = ::if_nametoindex(out.interface.c_str());
  WifiStation station;
  // if_nametoindex gives 0 when the name is not known, for instance when the interface went away
  // after the address lookup. That becomes an error code too, so the chain below words every
  // failure.
  std::error_code ec = index == 0 ? std::make_error_code(std::errc::no_such_device)
                                  : readFirstStation(static_cast<int>(index), station);
  // The two codes with a wording of their own must be tested before the general branch, which
  // takes any error.
  if (ec == std::errc::protocol_not_supported) {
    out.reason = "no nl80211 in this kernel: nothing is known of " + out.interface;
  } else if (ec == std::errc::no_such_file_or_directory) {
    out.reason = out.interface + " lists no access point";
  } else if (ec) {
    out.reason = "the stations of " + out.interface + " cannot be read: " + ec.message();
  } else {
    out.station = stationRecord(station);
  }
  return out;
}

}  // namespace zandrel::netinfo
