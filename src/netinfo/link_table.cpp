/*
 * Reads the kernel's device list into plain entries. readLinks sends one dump request and hands
 * the whole reply to parseLinks, which walks the messages and, within each, the attributes; the
 * two findLink forms then search the result from the front, by index or by name.
 */
#include "netinfo/link_table.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace zandrel::netinfo {

std::vector<LinkEntry> parseLinks(Bytes reply) {
  std::vector<LinkEntry> out;
  for (const NetlinkMessage& m : MessageRange(reply)) {
    if (m.type != RTM_NEWLINK) continue;
    auto info = headerOf<ifinfomsg>(m.payload);
    if (!info) continue;
    LinkEntry entry;
    entry.index = info->ifi_index;
    entry.type = info->ifi_type;
    for (const NetlinkAttribute& a : attributesAfter(m.payload, sizeof(ifinfomsg))) {
      switch (a.type) {
        case IFLA_IFNAME:
          entry.name = attributeString(a);
          break;
        case IFLA_MASTER:
          // A value of the wrong size falls back to 0, which the entry already uses for no master.
          entry.master = static_cast<int>(attributeValue<std::uint32_t>(a).value_or(0));
          break;
        case IFLA_LINK:
          entry.link = static_cast<int>(attributeValue<std::uint32_t>(a).value_or(0));
          break;
        case IFLA_LINK_NETNSID:
          entry.link_elsewhere = true;
          break;
        case IFLA_PHYS_SWITCH_ID:
          entry.switch_port = !a.payload.empty();
          break;
        case IFLA_LINKINFO:
          // This attribute is a nest: its payload is a run of attributes itself, and the kind lies
          // one level down.
          for (const NetlinkAttribute& i : AttributeRange(a.payload))
            if (i.type == IFLA_INFO_KIND) entry.kind = attributeString(i);
          break;
        default:
          break;
      }
    }
    // A device is its own link when nothing is below it.
    if (entry.link == entry.index) entry.link = 0;
    // Tested after the loop, since the name may come anywhere among the attributes.
    if (!entry.name.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// The pointer leads into the caller's vector, so changing that vector can invalidate it.
const LinkEntry* findLink(const std::vector<LinkEntry>& links, int index) {
  for (const LinkEntry& l : links)
    if (l.index == index) return &l;
  return nullptr;
}

const LinkEntry* findLink(const std::vector<LinkEntry>& links, const std::string& name) {
  for (const LinkEntry& l : links)
    if (l.name == name) return &l;
  return nullptr;
}

std::error_code readLinks(NetlinkSocket& route, std::vector<LinkEntry>& out) {
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = route.dump(NetlinkRequest(RTM_GETLINK, 0).header(request), reply))
    return ec;
  // Reached after a successful dump only; on an error the caller's vector keeps its earlier
  // contents.
  out = parseLinks(reply);
  return {};
}

}  // namespace zandrel::netinfo
