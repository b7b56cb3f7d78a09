// The kernel's neighbour table (IPv4 ARP, IPv6 neighbour discovery) and a
// bridge's forwarding database, both RTM_NEWNEIGH records: which hardware
// address answers for an IP on a device, and which port of a bridge a
// hardware address was learned on. Pure parsers and selections over a
// reply's bytes, and thin readers that ask the kernel of the calling
// thread's namespace.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "netinfo/netlink.h"

namespace zandrel::netinfo {

struct NeighbourEntry {
  int family = 0;           // AF_INET, AF_INET6, or AF_BRIDGE for a forwarding entry
  int ifindex = 0;          // the device; of a forwarding entry, the bridge port
  std::uint16_t state = 0;  // NUD_* bits
  std::uint8_t flags = 0;   // NTF_* bits
  std::string address;      // NDA_DST in canonical text; empty when absent (forwarding entries)
  std::string mac;          // NDA_LLADDR as hardwareAddressText gives it; empty when absent
  int master = 0;           // NDA_MASTER: a forwarding entry's bridge; 0 when absent
};

// Every RTM_NEWNEIGH record of the reply, in order; one with a short header
// is left out, an attribute of the wrong size is taken as absent.
std::vector<NeighbourEntry> parseNeighbours(Bytes reply);

// The entry holding a hardware address for `address` (canonical text) on
// the device `ifindex`, or on any device when it is 0; an entry still being
// resolved or failed (NUD_INCOMPLETE, NUD_FAILED) does not count. Null when
// none.
const NeighbourEntry* findNeighbour(const std::vector<NeighbourEntry>& entries,
                                    const std::string& address, int ifindex);

// The forwarding entry of bridge `bridge_index` for `mac`, learned on one of
// its ports: the bridge's own entry (NDA_MASTER naming it) first, else one
// that a port of `ports` lists itself (NTF_SELF, no master: a hardware
// switch's table, as DSA ports give it). Entries of other bridges and those
// on the bridge device itself (its own addresses) do not count. Null when
// none.
const NeighbourEntry* findForwardingPort(const std::vector<NeighbourEntry>& entries,
                                         const std::string& mac, int bridge_index,
                                         const std::vector<int>& ports = {});

// The neighbour table of one family (AF_INET or AF_INET6), of the device
// `ifindex` only when it is not 0 (the kernel filters; the selection above
// checks again).
std::error_code readNeighbours(NetlinkSocket& route, int family, int ifindex,
                               std::vector<NeighbourEntry>& out);

// The forwarding database of one bridge. Filtered by the kernel where it
// checks dump requests strictly; the selection above filters again.
std::error_code readForwardingDatabase(NetlinkSocket& route, int bridge_index,
                                       std::vector<NeighbourEntry>& out);

}  // namespace zandrel::netinfo
