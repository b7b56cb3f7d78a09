/*
 * Checks how a local address is traced to its interface and how that interface's state is read
 * from a sysfs-like folder. The address is matched as text against the interfaces the kernel lists
 * in index order, and the first match gives the name under which carrier, operstate and lower
 * devices are read. Fixture folders make the file reading repeatable, while loopback and a network
 * namespace with veth pairs exercise the real listing.
 */
#include "netinfo/interface_info.h"

#include <gtest/gtest.h>

#include <map>

#include "netinfo/interfaces.h"
#include "support/netns.h"

namespace zandrel::netinfo {
namespace {

using Names = std::vector<std::string>;
const std::string kRoot = std::string(ZANDREL_TEST_DATA) + "/sys_class_net";

TEST(ReadInterfaceInfo, FixtureTree) {
  struct Case {
    std::string name;
    std::optional<Names> lower;
    std::string carrier, operstate;
  } cases[] = {
      {"br-lan", Names{"eth0.5", "lan10", "lan2"}, "1", "up"},  // byte order, not numeric
      {"eth0", std::nullopt, "unknown", "down"},      // no carrier file; upper_* is not lower
      {"wan", std::nullopt, "0", "dormant"},          // trimmed; "lowerdev" is no match
      {"odd", std::nullopt, "unknown", "up"},         // carrier that fails to read
      {"ghost", std::nullopt, "unknown", "unknown"},  // no such folder
  };
  for (const Case& c : cases) {
    interfaceInfo info = readInterfaceInfo(c.name, kRoot);
    EXPECT_EQ(info.Name, c.name);
    // The confidence is the same for "ghost", which has no folder: it does not say whether
    // anything could be read.
    EXPECT_EQ(info.Confidence, "local-address") << c.name;
    EXPECT_EQ(info.Lower, c.lower) << c.name;
    EXPECT_EQ(info.Carrier, c.carrier) << c.name;
    EXPECT_EQ(info.Operstate, c.operstate) << c.name;
  }
}

// The tree's root and its parent hold a "carrier" file saying LEAKED.
TEST(ReadInterfaceInfo, NamesThatWouldLeaveTheFolderReadNothing) {
  // The explicit length of 7 keeps the NUL byte in the last name. Cut at that byte it would be
  // "br-lan", whose folder exists and has a carrier of "1".
  const std::string names[] = {
      "", ".", "..", "../sys_class_net/br-lan", "br-lan/", std::string("br-lan\0", 7)};
  for (const std::string& name : names) {
    interfaceInfo info = readInterfaceInfo(name, kRoot);
    EXPECT_EQ(info.Carrier, "unknown") << name;
    EXPECT_EQ(info.Operstate, "unknown") << name;
    EXPECT_FALSE(info.Lower) << name;
  }
}

// When no interface carries the address, carrier and operstate stay empty. The text "unknown" in
// those two fields means that an interface was named but its file gave nothing.
TEST(InterfaceForAddress, UnknownRecord) {
  for (std::string address : {"", "192.0.2.55", "fe80::1%lo", "::1%lo", "no address"}) {
    interfaceInfo info = interfaceForAddress(address, kRoot);
    EXPECT_EQ(info.Confidence, "unknown") << address;
    EXPECT_EQ(info.Name, "") << address;
    EXPECT_EQ(info.Carrier, "") << address;
    EXPECT_EQ(info.Operstate, "") << address;
    EXPECT_FALSE(info.Lower) << address;
  }
}

TEST(InterfaceForAddress, LoopbackOfThisHost) {
  interfaceInfo info = interfaceForAddress("127.0.0.1");
  EXPECT_EQ(info.Name, "lo");
  EXPECT_EQ(info.Confidence, "local-address");
  EXPECT_FALSE(info.Lower);
  EXPECT_EQ(info.Operstate, "unknown");  // what the kernel says for lo
}

TEST(ListInterfaces, AscendingIndexWithCanonicalAddresses) {
  std::optional<std::vector<InterfaceAddresses>> list = listInterfaces();
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  // The strict comparison also rules out the same index appearing twice.
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].index, (*list)[i].index);
  const InterfaceAddresses* lo = firstCarrying(*list, "127.0.0.1");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->name, "lo");
}

TEST(FirstCarrying, FirstInListOrderWins) {
  std::vector<InterfaceAddresses> list = {
      {2, "zz0", {"fe80::1", "10.0.0.1"}},
      {3, "aa1", {"10.0.0.1", "10.0.0.2"}},
  };
  EXPECT_EQ(firstCarrying(list, "10.0.0.1")->name, "zz0");
  EXPECT_EQ(firstCarrying(list, "10.0.0.2")->name, "aa1");
  EXPECT_EQ(firstCarrying(list, "10.0.0.3"), nullptr);
  EXPECT_EQ(firstCarrying(list, ""), nullptr);
}

// Real interfaces: an address on two of them, an address label, IPv6.
TEST(InterfaceForAddress, RealInterfacesInANamespace) {
  std::string why_not;
  auto ns = testing::NetNamespace::create("netinfo", why_not);
  if (!ns) GTEST_SKIP() << why_not;
  // zz0 is made first, so it has the lower index although its name sorts last.
  ASSERT_TRUE(ns->ip("link add zz0 type veth peer name zz0p"));
  ASSERT_TRUE(ns->ip("link add aa1 type veth peer name aa1p"));
  ASSERT_TRUE(ns->ip("addr add 10.9.9.9/24 dev zz0"));
  ASSERT_TRUE(ns->ip("addr add 10.9.9.9/24 dev aa1"));
  ASSERT_TRUE(ns->ip("addr add 10.9.9.10/24 dev aa1 label aa1:x"));
  // With nodad the address skips duplicate address detection and is not left tentative. The kernel
  // keeps it as bytes, so the spelling used here does not affect the lookups below.
  ASSERT_TRUE(ns->ip("addr add 2001:DB8:0:0:1::7/64 dev aa1 nodad"));
  ASSERT_TRUE(ns->ip("link set aa1 up"));

  std::map<std::string, std::string> found;
  // The lookups have to run inside the namespace to see its interfaces; the names are gathered in
  // the map and compared afterwards.
  bool entered = ns->inside([&] {
    for (const char* address :
         {"10.9.9.9", "10.9.9.10", "2001:db8::1:0:0:7", "2001:db8:0:0:1::7", "127.0.0.1"})
      found[address] = interfaceForAddress(address, kRoot).Name;
  });
  // Reading a missing key from the map gives an empty string, so without this check the
  // expectation of "" below would hold even if no lookup had run.
  ASSERT_TRUE(entered);
  EXPECT_EQ(found["10.9.9.9"], "zz0");
  EXPECT_EQ(found["10.9.9.10"], "aa1");  // the interface, not the label
  EXPECT_EQ(found["2001:db8::1:0:0:7"], "aa1");
  EXPECT_EQ(found["2001:db8:0:0:1::7"], "");  // not canonical: 2001:db8::1:0:0:7
  EXPECT_EQ(found["127.0.0.1"], "lo");
}

}  // namespace
}  // namespace zandrel::netinfo
