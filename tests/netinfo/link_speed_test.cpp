/*
 * Checks that a link's speed and duplex come out in one form from two sources, the numeric
 * settings of a driver and the text of files, and that names without a link speed give neither. A
 * missing speed is nullopt, not zero, while a missing duplex is the word "unknown".
 */
#include "netinfo/link_speed.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>

namespace zandrel::netinfo {
namespace {

using Mbps = std::optional<std::uint32_t>;

TEST(LinkSpeed, FromTheDriversSettingsAndFromTheFiles) {
  struct Case {
    std::uint32_t speed;
    std::uint8_t duplex;
    Mbps mbps;
    std::string duplex_text;
  } settings[] = {
      {1000, DUPLEX_FULL, 1000, "full"},
      {100, DUPLEX_HALF, 100, "half"},
      {static_cast<std::uint32_t>(SPEED_UNKNOWN), DUPLEX_UNKNOWN, std::nullopt, "unknown"},
      {0, 7, std::nullopt, "unknown"},
  };
  for (const Case& c : settings) {
    LinkSpeed s = speedFromSettings(c.speed, c.duplex);
    EXPECT_EQ(s.mbps, c.mbps) << c.speed;
    EXPECT_EQ(s.duplex, c.duplex_text) << c.speed;
  }
  // Speed and duplex are judged separately: "0" with "full" loses the speed and keeps the duplex.
  // Blanks around a number are dropped, so " 2500 " gives 2500, but trailing letters void it, and
  // "Full" fails on its capital.
  struct FileCase {
    std::string speed, duplex;
    Mbps mbps;
    std::string duplex_text;
  } files[] = {
      {"10000\n", "full\n", 10000, "full"},
      {" 2500 ", "half", 2500, "half"},
      {"-1\n", "unknown\n", std::nullopt, "unknown"},  // a driver without a reading
      {"", "", std::nullopt, "unknown"},               // unreadable: the device is down
      {"100Mb", "Full", std::nullopt, "unknown"},
      {"0", "full", std::nullopt, "full"},
      {"99999999999", "full", std::nullopt, "full"},  // past 32 bits
  };
  for (const FileCase& c : files) {
    LinkSpeed s = speedFromFiles(c.speed, c.duplex);
    EXPECT_EQ(s.mbps, c.mbps) << c.speed;
    EXPECT_EQ(s.duplex, c.duplex_text) << c.duplex;
  }
}

TEST(LinkSpeed, LoopbackAndUnknownDevicesHaveNone) {
  for (const std::string name : {"lo", "", "no-such-dev0", "../../etc"}) {
    LinkSpeed s = readLinkSpeed(name);
    EXPECT_EQ(s.mbps, std::nullopt) << name;
    EXPECT_EQ(s.duplex, "unknown") << name;
  }
}

}  // namespace
}  // namespace zandrel::netinfo
