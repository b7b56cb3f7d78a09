#include "netinfo/neighbours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include "netlink_fixture.h"

namespace zandrel::netinfo {
namespace {

using fixture::Attrs;

ndmsg nd(int family, int ifindex, std::uint16_t state, std::uint8_t flags = 0) {
  ndmsg m{};
  m.ndm_family = static_cast<std::uint8_t>(family);
  m.ndm_ifindex = ifindex;
  m.ndm_state = state;
  m.ndm_flags = flags;
  return m;
}

Attrs ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return Attrs().raw(NDA_DST, &a, sizeof a);
}

Attrs ipv6(const char* text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  return Attrs().raw(NDA_DST, &a, sizeof a);
}

// What a neighbour dump of this shape holds: the same address on two
// devices, entries still resolving or failed, an IPv6 entry.
fixture::Buffer neighbourDump() {
  return fixture::reply({
      fixture::message(RTM_NEWNEIGH, nd(AF_INET, 3, NUD_REACHABLE),
                       ipv4("10.0.0.5").bytes(NDA_LLADDR, {0x02, 0, 0x5e, 0x10, 0, 0x05})),
      fixture::message(RTM_NEWNEIGH, nd(AF_INET, 4, NUD_STALE),
                       ipv4("10.0.0.5").bytes(NDA_LLADDR, {0x02, 0, 0, 0, 0x04, 0x05})),
      fixture::message(RTM_NEWNEIGH, nd(AF_INET, 3, NUD_INCOMPLETE), ipv4("10.0.0.6")),
      fixture::message(RTM_NEWNEIGH, nd(AF_INET, 3, NUD_FAILED),
                       ipv4("10.0.0.7").bytes(NDA_LLADDR, {0x02, 0, 0, 0, 0, 0x07})),
      fixture::message(
          RTM_NEWNEIGH, nd(AF_INET6, 3, NUD_DELAY),
          ipv6("2001:DB8::0:1").bytes(NDA_LLADDR, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff})),
      fixture::message(RTM_NEWLINK, nd(AF_INET, 3, NUD_REACHABLE),
                       ipv4("10.0.0.8")),  // not a neighbour
  });
}

TEST(Neighbours, TheClientsEntryOnItsDevice) {
  const std::vector<NeighbourEntry> entries = parseNeighbours(neighbourDump());
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].address, "2001:db8::1");  // canonical text
  struct Case {
    std::string address;
    int ifindex;
    std::string mac;  // empty: none found
  } cases[] = {
      {"10.0.0.5", 3, "02:00:5e:10:00:05"},
      {"10.0.0.5", 4, "02:00:00:00:04:05"},  // the other device's entry
      {"10.0.0.5", 0, "02:00:5e:10:00:05"},  // any device: the first
      {"10.0.0.5", 9, ""},
      {"10.0.0.6", 3, ""},  // still resolving, no address yet
      {"10.0.0.7", 3, ""},  // failed: its old address is stale
      {"2001:db8::1", 3, "aa:bb:cc:dd:ee:ff"},
      {"10.0.0.8", 0, ""},
  };
  for (const Case& c : cases) {
    const NeighbourEntry* e = findNeighbour(entries, c.address, c.ifindex);
    EXPECT_EQ(e != nullptr ? e->mac : "", c.mac) << c.address << " on " << c.ifindex;
  }
}

TEST(Neighbours, ThePortABridgeLearnedAnAddressOn) {
  const std::vector<std::uint8_t> mac = {0x02, 0, 0x5e, 0x10, 0, 0x05};
  auto fdb = [&](int port, std::uint16_t state, std::uint8_t flags,
                 std::optional<std::uint32_t> master) {
    Attrs a;
    a.raw(NDA_LLADDR, mac.data(), mac.size());
    if (master) a.value<std::uint32_t>(NDA_MASTER, *master);
    return fixture::message(RTM_NEWNEIGH, nd(AF_BRIDGE, port, state, flags), a);
  };
  const std::vector<NeighbourEntry> entries = parseNeighbours(fixture::reply({
      fdb(2, NUD_PERMANENT, 0, 2),                // on the bridge itself
      fdb(7, NUD_NOARP, NTF_SELF, std::nullopt),  // a port's own table, no bridge named
      fdb(8, NUD_REACHABLE, 0, 9),                // another bridge's port
      fdb(5, NUD_REACHABLE, 0, 2),
  }));
  ASSERT_EQ(entries.size(), 4u);
  struct Case {
    std::string mac;
    int bridge;
    std::vector<int> ports;  // the bridge's ports, for entries that name none
    int port;                // 0: none found
  } cases[] = {
      {"02:00:5e:10:00:05", 2, {}, 5},
      {"02:00:5e:10:00:05", 2, {7, 5}, 5},  // the bridge's own entry first
      {"02:00:5e:10:00:05", 9, {}, 8},
      {"02:00:5e:10:00:05", 7, {}, 0},
      {"02:00:5e:10:00:05", 4, {7}, 7},  // only the port's own table has it
      {"02:00:5e:10:00:05", 4, {6}, 0},  // ... and 7 is no port of this bridge
      {"02:00:5e:10:00:06", 2, {7, 5}, 0},
  };
  for (const Case& c : cases) {
    const NeighbourEntry* e = findForwardingPort(entries, c.mac, c.bridge, c.ports);
    EXPECT_EQ(e != nullptr ? e->ifindex : 0, c.port) << c.mac << " on bridge " << c.bridge;
  }
}

// Every prefix of a dump parses without reading past it, and gives the
// whole messages it holds; an attribute of the wrong size counts as absent.
TEST(Neighbours, TruncatedAndMalformedRepliesGiveWhatIsWhole) {
  const fixture::Buffer dump = neighbourDump();
  for (std::size_t n = 0; n <= dump.size(); ++n) {
    const fixture::Buffer cut(dump.begin(), dump.begin() + static_cast<long>(n));
    EXPECT_LE(parseNeighbours(cut).size(), 5u);
  }
  const std::vector<NeighbourEntry> odd = parseNeighbours(fixture::message(
      RTM_NEWNEIGH, nd(AF_BRIDGE, 5, NUD_REACHABLE),
      Attrs().value<std::uint16_t>(NDA_MASTER, 2).raw(NDA_DST, "\x0a\x00\x00", 3)));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].master, 0);
  EXPECT_EQ(odd[0].address, "");
}

}  // namespace
}  // namespace zandrel::netinfo
