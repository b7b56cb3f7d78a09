// A device's negotiated speed and duplex: the ethtool link settings the
// driver reports (ETHTOOL_GLINKSETTINGS), else the device tree's "speed"
// and "duplex" files. Pure readings of each source, and a reader that asks
// the kernel of the calling thread's namespace; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netinfo/interface_info.h"

namespace zandrel::netinfo {

struct LinkSpeed {
  std::optional<std::uint32_t> mbps;  // empty when the driver gives none (wireless, down, virtual)
  std::string duplex = "unknown";     // "full", "half" or "unknown"
};

// From the ethtool fields: speed in Mbit/s (SPEED_UNKNOWN, all ones, and 0
// are unknown) and DUPLEX_HALF, DUPLEX_FULL or anything else for unknown.
LinkSpeed speedFromSettings(std::uint32_t speed, std::uint8_t duplex);

// From the two files' texts, surrounding space allowed: a positive decimal
// number of Mbit/s ("-1" and anything else are unknown) and "full" or "half".
LinkSpeed speedFromFiles(std::string_view speed, std::string_view duplex);

// The ethtool settings when the driver gives a speed; otherwise the files
// under <sys_net_root>/<name>; the unknown reading when neither says.
LinkSpeed readLinkSpeed(const std::string& name, const std::string& sys_net_root = kSysNetRoot);

}  // namespace zandrel::netinfo
