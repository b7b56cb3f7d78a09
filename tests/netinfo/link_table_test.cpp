/*
 * Builds a link dump by hand, runs it through parseLinks and checks how the entries refer to one
 * another by index: a port to its bridge, a VLAN to the device below it, a veth to its peer. Each
 * expected row is then looked up with findLink, by name and by index.
 */
#include "netinfo/link_table.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include "netlink_fixture.h"

namespace zandrel::netinfo {
namespace {

using fixture::Attrs;

// The name is appended after the attributes the caller chose, so a case spells out only what sets
// its device apart.
fixture::Buffer link(int index, const std::string& name, Attrs attrs,
                     std::uint16_t type = ARPHRD_ETHER) {
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_type = type;
  return fixture::message(RTM_NEWLINK, info, attrs.text(IFLA_IFNAME, name));
}

// The kind sits one level down, inside IFLA_LINKINFO; attributes chained onto the result land
// beside that nest, not in it.
Attrs kind(const std::string& k) {
  return Attrs().nested(IFLA_LINKINFO, Attrs().text(IFLA_INFO_KIND, k));
}

TEST(LinkTable, HowDevicesStack) {
  const std::vector<LinkEntry> links = parseLinks(fixture::reply({
      link(1, "lo", Attrs(), ARPHRD_LOOPBACK),
      link(2, "eth0", Attrs().value<std::uint32_t>(IFLA_LINK, 2)),  // its own link: nothing below
      link(3, "br-lan", kind("bridge")),
      link(4, "lan2",
           kind("dsa")
               .value<std::uint32_t>(IFLA_MASTER, 3)
               .value<std::uint32_t>(IFLA_LINK, 2)
               .bytes(IFLA_PHYS_SWITCH_ID, {0, 0, 0, 1})),
      link(5, "br-lan.10", kind("vlan").value<std::uint32_t>(IFLA_LINK, 3)),
      link(6, "veth0",
           kind("veth")
               .value<std::uint32_t>(IFLA_LINK, 9)
               .value<std::int32_t>(IFLA_LINK_NETNSID, 0)),
      link(7, "", kind("bridge")),  // no name: left out
  }));
  ASSERT_EQ(links.size(), 6u);
  // In master and link, 0 means none, which is also what eth0 gets for naming itself. The veth0
  // row is marked elsewhere although its namespace id is 0: the attribute being there is what
  // counts, and 9 is an index in that other namespace.
  struct Case {
    std::string name;
    int index;
    std::string kind;
    int master, link;
    bool elsewhere, switch_port;
  } cases[] = {
      {"lo", 1, "", 0, 0, false, false},
      {"eth0", 2, "", 0, 0, false, false},
      {"br-lan", 3, "bridge", 0, 0, false, false},
      {"lan2", 4, "dsa", 3, 2, false, true},
      {"br-lan.10", 5, "vlan", 0, 3, false, false},
      {"veth0", 6, "veth", 0, 9, true, false},
  };
  for (const Case& c : cases) {
    const LinkEntry* l = findLink(links, c.name);
    ASSERT_NE(l, nullptr) << c.name;
    // Compares pointers, so both lookups must reach the same element of links.
    EXPECT_EQ(findLink(links, c.index), l) << c.name;
    EXPECT_EQ(l->kind, c.kind) << c.name;
    EXPECT_EQ(l->master, c.master) << c.name;
    EXPECT_EQ(l->link, c.link) << c.name;
    EXPECT_EQ(l->link_elsewhere, c.elsewhere) << c.name;
    EXPECT_EQ(l->switch_port, c.switch_port) << c.name;
  }
  EXPECT_EQ(findLink(links, "lo")->type, ARPHRD_LOOPBACK);
}

}  // namespace
}  // namespace zandrel::netinfo
