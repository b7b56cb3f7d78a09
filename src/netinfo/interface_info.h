// What the host's network-device tree says about one interface, and which
// interface carries a given local address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::netinfo {

inline constexpr const char* kSysNetRoot = "/sys/class/net";

// A plain value, built and dropped within one request.
struct interfaceInfo {
  std::string Name;                               // empty when no interface was found
  std::optional<std::vector<std::string>> Lower;  // devices below, byte order; never empty
  std::string Carrier;                            // "unknown" when unreadable
  std::string Operstate;                          // "unknown" when unreadable
  std::string Confidence;                         // "local-address" or "unknown"
};

// Confidence "unknown", every other field empty or absent.
interfaceInfo unknownInterface();

// Reads "carrier", "operstate" and the "lower_*" entries of
// <sys_net_root>/<name>. Never fails: unreadable files give "unknown", an
// unreadable folder no lower devices. A name that could leave the folder
// (empty, ".", "..", or holding "/") is looked up nowhere.
interfaceInfo readInterfaceInfo(std::string_view name,
                                const std::string& sys_net_root = kSysNetRoot);

// The interface of this host that carries the address (canonical text), the
// first in ascending index when several do; the unknown record when the text
// is empty, the interfaces cannot be listed or none carries it.
interfaceInfo interfaceForAddress(std::string_view address,
                                  const std::string& sys_net_root = kSysNetRoot);

}  // namespace zandrel::netinfo
