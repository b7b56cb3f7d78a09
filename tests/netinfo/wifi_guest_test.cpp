// The client link of a station on a real wireless device, run inside the
// emulated router's Wi-Fi rig (tests/router/wifi_test.py, which names the
// station's address in ZANDREL_WIFI_CLIENT); skipped anywhere else. Prints
// what readClientLink found as one line of JSON for the rig to compare with
// `iw`, and with ZANDREL_WIFI_CAPTURE=DIR writes the nl80211 replies the
// reader parses (the station, the interface) to DIR as hex text: the rig
// turns them into this folder's fixtures (data/wifi/).
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netinfo/client_link.h"
#include "netinfo/netlink.h"

namespace zandrel::netinfo {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

template <class T>
std::string number(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string rateJson(const std::optional<WifiRate>& r) {
  if (!r) return "null";
  return "{\"kbps\":" + number(r->bitrate_kbps) + ",\"standard\":" + quoted(r->standard) +
         ",\"mcs\":" + number(r->mcs) + ",\"nss\":" + number(r->nss) +
         ",\"width_mhz\":" + std::to_string(r->width_mhz) + "}";
}

std::string linkJson(const ClientLink& link) {
  std::ostringstream out;
  out << "{\"mac\":" << quoted(link.mac) << ",\"interface\":" << quoted(link.interface)
      << ",\"port\":" << quoted(link.port) << ",\"port_kind\":" << quoted(link.port_kind)
      << ",\"speed_mbps\":" << number(link.speed_mbps) << ",\"duplex\":" << quoted(link.duplex)
      << ",\"reason\":" << quoted(link.reason) << ",\"wifi\":";
  if (!link.wifi) {
    out << "null}";
    return out.str();
  }
  const WifiStation& s = *link.wifi;
  out << "{\"mac\":" << quoted(s.mac) << ",\"signal_dbm\":" << number(s.signal_dbm)
      << ",\"signal_avg_dbm\":" << number(s.signal_avg_dbm) << ",\"tx\":" << rateJson(s.tx)
      << ",\"rx\":" << rateJson(s.rx)
      << ",\"expected_throughput_kbps\":" << number(s.expected_throughput_kbps)
      << ",\"tx_retries\":" << number(s.tx_retries) << ",\"tx_failed\":" << number(s.tx_failed)
      << ",\"connected_seconds\":" << number(s.connected_seconds)
      << ",\"frequency_mhz\":" << number(s.frequency_mhz) << ",\"band\":" << quoted(s.band)
      << "}}";
  return out.str();
}

void writeHex(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path);
  char pair[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out << pair << ((i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ");
  }
}

// The two requests readStation makes, their replies kept as they came.
void capture(const std::string& dir, int ifindex, const std::string& mac) {
  std::array<unsigned, 6> v{};
  ASSERT_EQ(std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]),
            6);
  std::array<std::uint8_t, 6> address{};
  for (std::size_t i = 0; i < v.size(); ++i) address[i] = static_cast<std::uint8_t>(v[i]);
  NetlinkSocket generic(NETLINK_GENERIC);
  ASSERT_FALSE(generic.error());
  std::uint16_t family = 0;
  ASSERT_FALSE(genericFamilyId(generic, "nl80211", family));
  genlmsghdr genl{};
  genl.cmd = NL80211_CMD_GET_STATION;
  NetlinkRequest station(family, 0);
  station.header(genl)
      .attributeU32(NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex))
      .attribute(NL80211_ATTR_MAC, address.data(), address.size());
  std::vector<std::uint8_t> reply;
  ASSERT_FALSE(generic.ask(station, reply));
  writeHex(dir + "/station.hex", reply);
  genl.cmd = NL80211_CMD_GET_INTERFACE;
  NetlinkRequest interface(family, 0);
  interface.header(genl).attributeU32(NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
  ASSERT_FALSE(generic.ask(interface, reply));
  writeHex(dir + "/interface.hex", reply);
  std::printf("wifi-capture: ifindex %d\n", ifindex);
}

TEST(WifiGuest, TheStationsLinkThroughTheBridge) {
  const char* client = std::getenv("ZANDREL_WIFI_CLIENT");
  if (client == nullptr) GTEST_SKIP() << "runs in the router's Wi-Fi rig (ZANDREL_WIFI_CLIENT)";
  const char* bridge = std::getenv("ZANDREL_WIFI_INTERFACE");
  const ClientLink link = readClientLink(client, bridge ? bridge : "");
  std::printf("wifi-link: %s\n", linkJson(link).c_str());
  std::fflush(stdout);
  EXPECT_EQ(link.reason, "");
  EXPECT_EQ(link.port_kind, "wifi");
  ASSERT_TRUE(link.wifi);
  EXPECT_EQ(link.wifi->mac, link.mac);
  if (const char* dir = std::getenv("ZANDREL_WIFI_CAPTURE"))
    capture(dir, static_cast<int>(::if_nametoindex(link.port.c_str())), link.mac);
}

}  // namespace
}  // namespace zandrel::netinfo
