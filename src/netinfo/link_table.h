// The host's devices as the routing socket lists them (RTM_NEWLINK): how
// they stack, which bridge each is a port of, what kind each is. A pure
// parser over a dump's bytes and a thin reader that asks the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "netinfo/netlink.h"

namespace zandrel::netinfo {

struct LinkEntry {
  int index = 0;     // kernel interface index
  std::string name;  // IFLA_IFNAME
  std::string kind;  // IFLA_INFO_KIND ("bridge", "vlan", "veth", "dsa"); empty for a plain device
  std::uint16_t type = 0;  // ARPHRD_* (1 for Ethernet)
  int master = 0;          // IFLA_MASTER: the bridge or bond this device is a port of; 0 for none
  int link = 0;            // IFLA_LINK: the device below (a VLAN's, a veth's peer); 0 for none
  bool link_elsewhere =
      false;  // IFLA_LINK_NETNSID given: `link` names a device of another namespace
  bool switch_port =
      false;  // IFLA_PHYS_SWITCH_ID given: a port of a hardware switch (DSA, switchdev)
};

// Every RTM_NEWLINK record of the reply, in order; a record without a name
// or with a short header is left out.
std::vector<LinkEntry> parseLinks(Bytes reply);

// The entry with that index (name), or null.
const LinkEntry* findLink(const std::vector<LinkEntry>& links, int index);
const LinkEntry* findLink(const std::vector<LinkEntry>& links, const std::string& name);

// Every device of the calling thread's namespace.
std::error_code readLinks(NetlinkSocket& route, std::vector<LinkEntry>& out);

}  // namespace zandrel::netinfo
