/*
 * Checks what downloadDeviceOf reports for an address: whether its device gathers, and whether it
 * is a veth. One test asks about loopback and an address nobody carries, the other about a veth
 * pair built in its own network namespace. Both skip under emulation before the first lookup.
 */
#include "duplex/download_device.h"

#include <gtest/gtest.h>

#include "support/emulation.h"
#include "support/netns.h"

namespace zandrel::duplex {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kNoEthtool = "the emulator passes no ethtool requests to the kernel";

// The veth check itself, by name, is netinfo's (device_features_test.cpp).
TEST(DownloadDevice, LoopbackAndUnknownAddressesAreNoVeth) {
  ZANDREL_SKIP_IF_EMULATED(kNoEthtool);
  const DownloadDevice lo = downloadDeviceOf(ip::make_address("127.0.0.1"));
  EXPECT_EQ(lo.gathers, std::optional<bool>(true));
  EXPECT_FALSE(lo.veth);
  const DownloadDevice none = downloadDeviceOf(ip::make_address("192.0.2.77"));  // carried by nothing
  // An empty `gathers` means no answer, which is distinct from a device that answers false.
  EXPECT_EQ(none.gathers, std::nullopt);
  EXPECT_FALSE(none.veth);
}

// Both ends of a pair, by the addresses they carry.
TEST(DownloadDevice, AVethEndIsKnownForItsAddresses) {
  ZANDREL_SKIP_IF_EMULATED(kNoEthtool);
  std::string why_not;
  auto ns = testing::NetNamespace::create("dd", why_not);
  if (!ns) GTEST_SKIP() << why_not;
  ASSERT_TRUE(ns->ip("link add dd0 type veth peer name dd1"));
  ASSERT_TRUE(ns->ip("addr add 10.73.0.1/24 dev dd0"));
  ASSERT_TRUE(ns->ip("addr add fd73::1/64 dev dd1"));
  // The lookups run inside the namespace because the pair and its addresses exist only there.
  ASSERT_TRUE(ns->inside([] {
    for (const char* address : {"10.73.0.1", "fd73::1", "::ffff:10.73.0.1"}) {
      const DownloadDevice d = downloadDeviceOf(ip::make_address(address));
      EXPECT_TRUE(d.veth) << address;
      EXPECT_EQ(d.gathers, std::optional<bool>(true)) << address;
    }
  }));
}

}  // namespace
}  // namespace zandrel::duplex
