#include "netinfo/client_link.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <vector>

#include "netinfo/address_text.h"
#include "netinfo/link_speed.h"
#include "netinfo/link_table.h"
#include "netinfo/neighbours.h"

namespace zandrel::netinfo {

namespace {

// Bridges over VLAN devices over bridges are followed this deep at most.
constexpr int kMaxStack = 8;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool wireless(const LinkEntry& link, const std::string& sys_net_root) {
  const std::string dir = sys_net_root + "/" + link.name + "/";
  return exists(dir + "wireless") || exists(dir + "phy80211");
}

// Devices whose frames are those of the device below: followed down.
bool stacked(const LinkEntry& link) {
  return (link.kind == "vlan" || link.kind == "macvlan" || link.kind == "ipvlan") &&
         link.link != 0 && !link.link_elsewhere;
}

std::string portKind(const LinkEntry& port, const std::string& sys_net_root) {
  if (wireless(port, sys_net_root)) return "wifi";
  if (port.switch_port || port.kind == "dsa") return "switch";
  if (port.kind == "bridge") return "bridge";
  if (port.type == ARPHRD_ETHER) return "ethernet";
  return "other";
}

// The address in canonical text and its family, or family 0 when it is none.
std::string clientAddress(std::string text, int& family) {
  if (auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
  text = canonicalAddressText(text);
  unsigned char bytes[16];
  family = ::inet_pton(AF_INET, text.c_str(), bytes) == 1    ? AF_INET
           : ::inet_pton(AF_INET6, text.c_str(), bytes) == 1 ? AF_INET6
                                                             : 0;
  return text;
}

bool loopback(const std::string& address, int family) {
  return family == AF_INET ? address.rfind("127.", 0) == 0 : address == "::1";
}

}  // namespace

ClientLink readClientLink(const std::string& client_ip, const std::string& server_interface,
                          const std::string& sys_net_root) {
  ClientLink out;
  int family = 0;
  const std::string address = clientAddress(client_ip, family);
  if (family == 0) {
    out.reason = "not an IP address: \"" + client_ip + "\"";
    return out;
  }
  if (loopback(address, family)) {
    out.reason = "the client is this host (" + address + " is a loopback address)";
    return out;
  }

  NetlinkSocket route(NETLINK_ROUTE);
  if (route.error()) {
    out.reason = "no netlink: " + route.error().message();
    return out;
  }
  route.checkStrictly();  // so that the neighbour and forwarding dumps are filtered
  std::vector<LinkEntry> links;
  if (std::error_code ec = readLinks(route, links)) {
    out.reason = "no netlink: the devices cannot be listed: " + ec.message();
    return out;
  }
  int ifindex = 0;
  if (!server_interface.empty()) {
    const LinkEntry* itf = findLink(links, server_interface);
    if (itf == nullptr) {
      out.reason = "no interface named " + server_interface;
      return out;
    }
    ifindex = itf->index;
  }

  std::vector<NeighbourEntry> neighbours;
  if (std::error_code ec = readNeighbours(route, family, ifindex, neighbours)) {
    out.reason = "no netlink: the neighbour table cannot be read: " + ec.message();
    return out;
  }
  const NeighbourEntry* neighbour = findNeighbour(neighbours, address, ifindex);
  if (neighbour == nullptr) {
    out.reason = "the client is not on a local link: no neighbour entry for " + address + " on " +
                 (server_interface.empty() ? std::string("any interface") : server_interface);
    return out;
  }
  out.mac = neighbour->mac;
  const LinkEntry* device = findLink(links, neighbour->ifindex);
  if (device == nullptr) {
    out.reason =
        "the neighbour entry's device (index " + std::to_string(neighbour->ifindex) + ") is gone";
    return out;
  }
  out.interface = device->name;

  for (int depth = 0;; ++depth) {
    if (depth == kMaxStack) {
      out.reason =
          "the devices under " + out.interface + " stack deeper than " + std::to_string(kMaxStack);
      return out;
    }
    if (stacked(*device)) {
      const LinkEntry* lower = findLink(links, device->link);
      if (lower == nullptr) break;  // below it lies nothing we can see: it is the port
      device = lower;
      continue;
    }
    if (device->kind != "bridge") break;
    std::vector<NeighbourEntry> fdb;
    const NeighbourEntry* entry = nullptr;
    std::error_code ec = readForwardingDatabase(route, device->index, fdb);
    std::vector<int> ports;
    for (const LinkEntry& l : links)
      if (l.master == device->index) ports.push_back(l.index);
    if (!ec) entry = findForwardingPort(fdb, out.mac, device->index, ports);
    const LinkEntry* port = entry != nullptr ? findLink(links, entry->ifindex) : nullptr;
    if (port == nullptr) {
      out.port = device->name;
      out.port_kind = "bridge";
      out.reason =
          ec ? "the forwarding database of " + device->name + " cannot be read: " + ec.message()
             : "the bridge " + device->name + " has no forwarding entry for " + out.mac +
                   " on any of its ports";
      return out;
    }
    device = port;
  }

  out.port = device->name;
  out.port_kind = portKind(*device, sys_net_root);
  LinkSpeed speed = readLinkSpeed(device->name, sys_net_root);
  out.speed_mbps = speed.mbps;
  out.duplex = speed.duplex;
  if (out.port_kind == "wifi") {
    WifiStation station;
    if (std::error_code ec = readStation(device->index, out.mac, station)) {
      if (ec == std::errc::protocol_not_supported)
        out.reason =
            "no nl80211 in this kernel: nothing is known of the stations on " + device->name;
      else if (ec == std::errc::no_such_file_or_directory)
        out.reason = device->name + " has no station " + out.mac;
      else
        out.reason =
            "the station " + out.mac + " on " + device->name + " cannot be read: " + ec.message();
      return out;
    }
    out.wifi = std::move(station);
  }
  return out;
}

}  // namespace zandrel::netinfo
