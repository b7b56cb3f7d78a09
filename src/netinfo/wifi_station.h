// What a wireless device's driver knows of one associated station, and the
// radio's channel, from nl80211 (generic netlink): NL80211_CMD_GET_STATION
// for the station's hardware address, NL80211_CMD_GET_INTERFACE for the
// frequency. Pure parsers over a reply's bytes, and a reader that asks the
// kernel of the calling thread's namespace; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "netinfo/netlink_view.h"

namespace zandrel::netinfo {

// One direction's last rate (NL80211_RATE_INFO_*).
struct WifiRate {
  // BITRATE32, else BITRATE, both counted in 100 kbit/s: 64 bits hold any.
  std::optional<std::uint64_t> bitrate_kbps;
  std::string standard;    // "EHT", "HE", "VHT", "HT" by the MCS given, else "legacy"
  std::optional<int> mcs;  // of that standard (HT's 0-31 span its streams)
  std::optional<int> nss;  // spatial streams; for HT, from the MCS
  int width_mhz = 20;      // channel width; 20 when no width flag is given
};

// The station's facts (NL80211_STA_INFO_*); absent where the driver gives none.
struct WifiStation {
  std::string mac;                    // NL80211_ATTR_MAC, as hardwareAddressText gives it
  std::optional<int> signal_dbm;      // last frame's signal
  std::optional<int> signal_avg_dbm;  // the driver's running average
  std::optional<WifiRate> tx;         // our last rate to the station
  std::optional<WifiRate> rx;         // the station's last rate to us
  std::optional<std::uint32_t> expected_throughput_kbps;  // the rate control's estimate
  std::optional<std::uint32_t> tx_retries;                // frames sent again, since association
  std::optional<std::uint32_t> tx_failed;                 // frames given up on
  std::optional<std::uint32_t> connected_seconds;         // since association
  std::optional<std::uint32_t> frequency_mhz;             // the radio's; filled by readStation
  std::string band;                                       // bandOfFrequency; empty when unknown
};

// A nested NL80211_STA_INFO_*_BITRATE attribute's payload; empty when it
// holds no rate at all.
std::optional<WifiRate> parseRateInfo(Bytes nested);

// The station record (NL80211_CMD_NEW_STATION) for `mac` in the reply, or
// the first when `mac` is empty; empty when there is none.
std::optional<WifiStation> parseStation(Bytes reply, const std::string& mac);

// The frequency of the interface record (NL80211_CMD_NEW_INTERFACE) for
// `ifindex`; empty when it has none (no channel set).
std::optional<std::uint32_t> parseInterfaceFrequency(Bytes reply, int ifindex);

// "2.4 GHz", "5 GHz", "6 GHz" or "60 GHz"; empty for any other frequency.
std::string bandOfFrequency(std::uint32_t mhz);

// Asks nl80211 for the station `mac` on the device `ifindex`, and for the
// device's frequency (left empty when that request fails). The error is
// std::errc::protocol_not_supported when the kernel has no nl80211, else
// the kernel's: ENOENT for no such station, ENODEV for no wireless device.
std::error_code readStation(int ifindex, const std::string& mac, WifiStation& out);

// The first station the device `ifindex` lists (NL80211_CMD_GET_STATION
// dump), with the device's frequency: on a client's own interface, its
// access point. Errors as readStation's; ENOENT when it lists none.
std::error_code readFirstStation(int ifindex, WifiStation& out);

}  // namespace zandrel::netinfo
