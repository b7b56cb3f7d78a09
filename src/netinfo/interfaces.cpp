/*
 * Takes two dumps over one routing socket, links first and then addresses, and joins them by
 * interface index. The links decide which interfaces appear in the result; addresses are gathered
 * in a map of their own and moved in at the end. A failed link dump therefore gives no list, while
 * a failed address dump still gives the named interfaces.
 */
#include "netinfo/interfaces.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>

#include "netinfo/address_text.h"
#include "netinfo/netlink.h"

namespace zandrel::netinfo {

std::optional<std::vector<InterfaceAddresses>> listInterfaces() {
  NetlinkSocket route(NETLINK_ROUTE);
  if (route.error()) return std::nullopt;

  std::map<int, InterfaceAddresses> by_index;
  ifinfomsg link_req{};
  link_req.ifi_family = AF_UNSPEC;
  bool links_ok =
      !route.dump(NetlinkRequest(RTM_GETLINK, 0).header(link_req), [&](const nlmsghdr* h) {
        // The length is checked before the cast, as a shorter message would be read past its end.
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type != IFLA_IFNAME) continue;
          const char* name = static_cast<const char*>(RTA_DATA(a));
          std::size_t max = RTA_PAYLOAD(a);
          // The entry is created on meeting a name, so a link that reports none is left out, and
          // its addresses find nothing to join.
          InterfaceAddresses& entry = by_index[info->ifi_index];
          entry.index = info->ifi_index;
          // The copy ends at the terminating zero or at the payload's end, whichever comes first:
          // the five bytes of "eth0" with its zero give four characters.
          entry.name.assign(name, strnlen(name, max));
        }
      });
  if (!links_ok) return std::nullopt;

  ifaddrmsg addr_req{};
  addr_req.ifa_family = AF_UNSPEC;
  std::map<int, std::vector<std::string>> addresses;
  bool addrs_ok =
      !route.dump(NetlinkRequest(RTM_GETADDR, 0).header(addr_req), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(IFA_PAYLOAD(h));
        // Both attributes are kept until the loop ends, so the choice between them does not depend
        // on their order in the message.
        const rtattr* local = nullptr;
        const rtattr* address = nullptr;
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == IFA_LOCAL) local = a;
          if (a->rta_type == IFA_ADDRESS) address = a;
        }
        // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
        const rtattr* own = local != nullptr ? local : address;
        if (own == nullptr) return;
        std::string text;
        if (info->ifa_family == AF_INET && RTA_PAYLOAD(own) == 4) {
          std::array<std::uint8_t, 4> b;
          std::memcpy(b.data(), RTA_DATA(own), 4);
          text = canonicalIPv4(b);
        } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(own) == 16) {
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), RTA_DATA(own), 16);
          text = canonicalIPv6(b);
        } else {
          // Another family or an unexpected length skips this one record, so the fixed-size copies
          // above stay within the payload.
          return;
        }
        addresses[static_cast<int>(info->ifa_index)].push_back(std::move(text));
      });

  std::vector<InterfaceAddresses> out;
  out.reserve(by_index.size());
  for (auto& [index, entry] : by_index) {  // std::map: ascending index
    // After a failed dump the map may hold part of the addresses; it is then ignored, so a partial
    // list is not passed off as the whole.
    if (addrs_ok) {
      auto it = addresses.find(index);
      if (it != addresses.end()) entry.addresses = std::move(it->second);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The result points into the caller's vector and holds only while that vector lives unchanged.
const InterfaceAddresses* firstCarrying(const std::vector<InterfaceAddresses>& interfaces,
                                        const std::string& address) {
  for (const InterfaceAddresses& itf : interfaces)
    for (const std::string& a : itf.addresses)
      if (a == address) return &itf;
  return nullptr;
}

}  // namespace zandrel::netinfo
