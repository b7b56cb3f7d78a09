/*
 * Asks the kernel about real devices through interfaceGathers, addressGathers and interfaceIsVeth,
 * first on the host's loopback and then on a veth pair in a network namespace of its own. The
 * gather answers have three values: true, false, and nullopt for a name or address no device
 * answers to. The second test turns scatter-gather off on one end with setGathers, then expects
 * the change under that end's name and its addresses while the peer stays as it was.
 */
#include "netinfo/device_features.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/emulation.h"
#include "support/netns.h"

namespace zandrel::netinfo {
namespace {

namespace ip = boost::asio::ip;

// Turns a device's scatter-gather on or off, as `ethtool -K DEV sg off`
// does; true when the kernel took it.
bool setGathers(const std::string& name, bool on) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The request travels through two structs: ifreq names the device and points at this one, which
  // holds the command and the new setting. Both must stay alive until the ioctl returns.
  ethtool_value value{ETHTOOL_SSG, on ? 1u : 0u};
  ifreq req{};
  // Copies the characters without a terminator; the zeros from req{} end the string.
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&value);
  const bool ok = ::ioctl(fd, SIOCETHTOOL, &req) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kNoEthtool = "the emulator passes no ethtool requests to the kernel";

TEST(DeviceFeatures, TheHostsOwnLoopbackGathersAndUnknownNamesSayNothing) {
  ZANDREL_SKIP_IF_EMULATED(kNoEthtool);
  EXPECT_EQ(interfaceGathers("lo"), std::optional<bool>(true));
  EXPECT_EQ(addressGathers(ip::make_address("127.0.0.1")), std::optional<bool>(true));
  for (const std::string name : {"", "no-such-dev0", "a-name-longer-than-ifnamsiz"}) {
    EXPECT_EQ(interfaceGathers(name), std::nullopt) << name;
  }
  for (const std::string name : {"lo", "", "no-such-dev0", "a-name-longer-than-ifnamsiz"})
    EXPECT_FALSE(interfaceIsVeth(name)) << name;
  EXPECT_EQ(addressGathers(ip::make_address("192.0.2.77")), std::nullopt);  // carried by nothing
}

// A veth end with scatter-gather turned off, as a router NIC without it
// (pcnet32, many SoC MACs) reports itself.
TEST(DeviceFeatures, ADeviceWithoutScatterGatherSaysSoForItsAddresses) {
  ZANDREL_SKIP_IF_EMULATED(kNoEthtool);
  std::string why_not;
  auto ns = testing::NetNamespace::create("sg", why_not);
  if (!ns) GTEST_SKIP() << why_not;
  ASSERT_TRUE(ns->ip("link add sg0 type veth peer name sg1"));
  ASSERT_TRUE(ns->ip("addr add 10.72.0.1/24 dev sg0"));
  ASSERT_TRUE(ns->ip("addr add fd72::1/64 dev sg0"));
  ASSERT_TRUE(ns->ip("addr add 10.72.0.2/24 dev sg1"));
  // Set inside the lambda but read after it, because a return in there leaves only the lambda and
  // the skip has to come from the test body.
  bool turned_off = false;
  ASSERT_TRUE(ns->inside([&] {
    EXPECT_TRUE(interfaceIsVeth("sg0"));
    EXPECT_TRUE(interfaceIsVeth("sg1"));
    EXPECT_FALSE(interfaceIsVeth("lo"));
    turned_off = setGathers("sg0", false);
    if (!turned_off) return;
    EXPECT_EQ(interfaceGathers("sg0"), std::optional<bool>(false));
    EXPECT_EQ(interfaceGathers("sg1"), std::optional<bool>(true));
    EXPECT_EQ(addressGathers(ip::make_address("10.72.0.1")), std::optional<bool>(false));
    EXPECT_EQ(addressGathers(ip::make_address("fd72::1")), std::optional<bool>(false));
    // The IPv4-mapped form must lead to the device carrying plain 10.72.0.1.
    EXPECT_EQ(addressGathers(ip::make_address("::ffff:10.72.0.1")), std::optional<bool>(false));
    EXPECT_EQ(addressGathers(ip::make_address("10.72.0.2")), std::optional<bool>(true));
  }));
  if (!turned_off) GTEST_SKIP() << "this kernel keeps scatter-gather on for veth";
}

}  // namespace
}  // namespace zandrel::netinfo
