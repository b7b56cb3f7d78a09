/*
 * Reads neighbour and forwarding entries, which share one message type, with one parser, and picks
 * from them. The two readers differ in the request they send: one names an address family and
 * perhaps a device, the other the bridge family and a bridge. The two selections then tell the
 * kinds apart by the family of the entry and return pointers into the caller's list.
 */
#include "netinfo/neighbours.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "netinfo/address_text.h"

namespace zandrel::netinfo {

namespace {

// Family and length must agree; any other pairing gives empty text, so the copies below cannot run
// past the payload.
std::string addressText(int family, Bytes payload) {
  if (family == AF_INET && payload.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), payload.data(), b.size());
    return canonicalIPv4(b);
  }
  if (family == AF_INET6 && payload.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), payload.data(), b.size());
    return canonicalIPv6(b);
  }
  return "";
}

}  // namespace

std::vector<NeighbourEntry> parseNeighbours(Bytes reply) {
  std::vector<NeighbourEntry> out;
  for (const NetlinkMessage& m : MessageRange(reply)) {
    if (m.type != RTM_NEWNEIGH) continue;
    auto nd = headerOf<ndmsg>(m.payload);
    if (!nd) continue;
    NeighbourEntry entry;
    // Set before the attribute loop, because reading NDA_DST depends on the family.
    entry.family = nd->ndm_family;
    entry.ifindex = nd->ndm_ifindex;
    entry.state = nd->ndm_state;
    entry.flags = nd->ndm_flags;
    for (const NetlinkAttribute& a : attributesAfter(m.payload, sizeof(ndmsg))) {
      if (a.type == NDA_DST) entry.address = addressText(entry.family, a.payload);
      // A longer hardware address leaves mac empty, and findNeighbour passes over such an entry.
      if (a.type == NDA_LLADDR && a.payload.size() <= 32)
        entry.mac = hardwareAddressText(a.payload);
      if (a.type == NDA_MASTER)
        entry.master = static_cast<int>(attributeValue<std::uint32_t>(a).value_or(0));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

const NeighbourEntry* findNeighbour(const std::vector<NeighbourEntry>& entries,
                                    const std::string& address, int ifindex) {
  for (const NeighbourEntry& e : entries) {
    if (e.family == AF_BRIDGE || e.address != address || e.mac.empty()) continue;
    if (ifindex != 0 && e.ifindex != ifindex) continue;
    // The state is a set of bits, and only these two rule an entry out: one that is merely
    // NUD_STALE still counts.
    if (e.state & (NUD_INCOMPLETE | NUD_FAILED)) continue;
    return &e;
  }
  return nullptr;
}

// An entry naming the bridge as master ends the search at once, while a port's own entry is only
// remembered, as a better one may follow. For bridge 7 with ports 3 and 4, a self entry on 3
// followed by an entry on 4 with master 7 gives the one on 4. With ports left empty, the second
// kind is not considered.
const NeighbourEntry* findForwardingPort(const std::vector<NeighbourEntry>& entries,
                                         const std::string& mac, int bridge_index,
                                         const std::vector<int>& ports) {
  const NeighbourEntry* from_port = nullptr;
  for (const NeighbourEntry& e : entries) {
    if (e.family != AF_BRIDGE || e.mac != mac || e.ifindex == bridge_index) continue;
    if (e.master == bridge_index) return &e;
    if (from_port == nullptr && e.master == 0 && (e.flags & NTF_SELF) &&
        std::find(ports.begin(), ports.end(), e.ifindex) != ports.end())
      from_port = &e;
  }
  return from_port;
}

std::error_code readNeighbours(NetlinkSocket& route, int family, int ifindex,
                               std::vector<NeighbourEntry>& out) {
  ndmsg request{};
  request.ndm_family = static_cast<std::uint8_t>(family);
  NetlinkRequest dump(RTM_GETNEIGH, 0);
  dump.header(request);
  // For 0 the attribute is left out, which asks for the neighbours of all devices.
  if (ifindex != 0) dump.attributeU32(NDA_IFINDEX, static_cast<std::uint32_t>(ifindex));
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = route.dump(dump, reply)) return ec;
  // Replaces what the caller's list held; a failed dump returns before this and leaves it alone.
  out = parseNeighbours(reply);
  return {};
}

std::error_code readForwardingDatabase(NetlinkSocket& route, int bridge_index,
                                       std::vector<NeighbourEntry>& out) {
  ndmsg request{};
  request.ndm_family = AF_BRIDGE;
  NetlinkRequest dump(RTM_GETNEIGH, 0);
  dump.header(request).attributeU32(NDA_MASTER, static_cast<std::uint32_t>(bridge_index));
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = route.dump(dump, reply)) return ec;
  out = parseNeighbours(reply);
  return {};
}

}  // namespace zandrel::netinfo
