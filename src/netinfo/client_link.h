// The link a client reaches this host over, as the host's kernel knows it:
// the client's hardware address from the neighbour table, the port of the
// bridge it was learned on (through stacked bridges and VLAN devices), that
// port's negotiated speed and duplex, and for a wireless port what the
// driver knows of the station. Read afresh on each call from the calling
// thread's network namespace; nothing is cached, and nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "netinfo/interface_info.h"
#include "netinfo/wifi_station.h"

namespace zandrel::netinfo {

// A plain value. Whatever could be learned is filled in, in order (mac,
// then interface, port, speed, wifi); where a step found nothing `reason`
// says why in plain English and the fields after it stay empty, except
// that a bridge with no entry for the client is named as the port (kind
// "bridge", no speed or duplex).
struct ClientLink {
  std::string mac;        // the client's hardware address ("02:00:5e:10:00:01"); empty when unknown
  std::string interface;  // the host's interface whose neighbour table holds the client
  std::string port;       // the device the client's frames arrive through: the interface
                          // itself, or the bridge port (followed below VLAN devices)
  std::string port_kind;  // "ethernet", "switch" (a hardware switch's port: DSA, switchdev),
                          // "wifi", "bridge" (no port found past it) or "other"; empty with no port
  std::optional<std::uint32_t>
      speed_mbps;      // the port's negotiated speed; empty when the driver gives none
  std::string duplex;  // "full", "half" or "unknown"; empty with no port or a "bridge" one
  std::optional<WifiStation> wifi;  // a wireless port's station facts
  std::string reason;               // empty when every step succeeded
};

// The link of the client at `client_ip` (IPv4 or IPv6 text, any form
// canonicalAddressText accepts, a "%zone" ignored) reached through
// `server_interface`, the interface that carries the host's end of the
// connection; when that is empty, whichever interface the neighbour table
// lists the client on first. Never throws: every
// failure, including no netlink at all, is a reason. Device-tree files
// (wireless, speed) are read under `sys_net_root`.
ClientLink readClientLink(const std::string& client_ip, const std::string& server_interface,
                          const std::string& sys_net_root = kSysNetRoot);

}  // namespace zandrel::netinfo
