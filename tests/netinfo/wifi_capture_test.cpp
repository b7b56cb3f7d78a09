// The station and interface parsers over replies a real kernel sent:
// nl80211 answers captured in the emulated router's Wi-Fi rig (a
// mac80211_hwsim access point with one station; data/wifi/*.hex, each
// opening with what `iw` showed at the time), against those `iw` figures.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netinfo/wifi_station.h"

namespace zandrel::netinfo {
namespace {

// The bytes of a hex text fixture; lines from '#' on are comments.
std::vector<std::uint8_t> hexFixture(const std::string& name) {
  std::ifstream in(std::string(ZANDREL_TEST_DATA) + "/wifi/" + name);
  std::vector<std::uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    while (words >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return out;
}

struct Shown {  // what `iw` showed beside the capture
  const char* band;
  int signal;
  std::uint64_t tx_kbps;
  const char* tx_standard;
  int tx_mcs, tx_nss;
  std::uint64_t rx_kbps;
  const char* rx_standard;
  int rx_mcs, rx_nss;
  std::uint32_t connected_seconds;
  std::uint32_t frequency_mhz;
};

TEST(WifiCapture, TheParsersReadWhatIwShowed) {
  if constexpr (std::endian::native == std::endian::big)
    GTEST_SKIP() << "captured on little-endian mipsel: netlink's numbers are in the sender's order";
  const char* const mac = "02:00:00:00:01:00";
  constexpr int kIfindex = 3;  // wlan0 in the rig
  const Shown cases[] = {
      // tx 173.4 MBit/s VHT-MCS 9 VHT-NSS 2; rx 65.0 MBit/s VHT-MCS 7 VHT-NSS 1; channel 36
      {"5ghz", -27, 173400, "VHT", 9, 2, 65000, "VHT", 7, 1, 9, 5180},
      // tx 144.4 MBit/s MCS 15 short GI; rx 72.2 MBit/s MCS 7 short GI; channel 6
      {"2ghz", -20, 144400, "HT", 15, 2, 72200, "HT", 7, 1, 10, 2437},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(c.band);
    const std::vector<std::uint8_t> station = hexFixture(std::string("hwsim-") + c.band + "-station.hex");
    ASSERT_GT(station.size(), 100u);
    const auto s = parseStation(station, mac);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mac, mac);
    EXPECT_EQ(s->signal_dbm, c.signal);
    EXPECT_EQ(s->signal_avg_dbm, c.signal);
    EXPECT_EQ(s->tx_retries, 0u);
    EXPECT_EQ(s->tx_failed, 0u);
    // iw read it just before the capture: the second may have turned since.
    ASSERT_TRUE(s->connected_seconds);
    EXPECT_GE(*s->connected_seconds, c.connected_seconds);
    EXPECT_LE(*s->connected_seconds, c.connected_seconds + 1);
    ASSERT_TRUE(s->tx && s->rx);
    EXPECT_EQ(s->tx->bitrate_kbps, c.tx_kbps);
    EXPECT_EQ(s->tx->standard, c.tx_standard);
    EXPECT_EQ(s->tx->mcs, c.tx_mcs);
    EXPECT_EQ(s->tx->nss, c.tx_nss);
    EXPECT_EQ(s->tx->width_mhz, 20);
    EXPECT_EQ(s->rx->bitrate_kbps, c.rx_kbps);
    EXPECT_EQ(s->rx->standard, c.rx_standard);
    EXPECT_EQ(s->rx->mcs, c.rx_mcs);
    EXPECT_EQ(s->rx->nss, c.rx_nss);
    EXPECT_EQ(s->rx->width_mhz, 20);
    EXPECT_EQ(parseStation(station, "02:00:00:00:00:00"), std::nullopt);  // the AP's own

    const std::vector<std::uint8_t> interface =
        hexFixture(std::string("hwsim-") + c.band + "-interface.hex");
    EXPECT_EQ(parseInterfaceFrequency(interface, kIfindex), c.frequency_mhz);
    EXPECT_EQ(parseInterfaceFrequency(interface, kIfindex + 1), std::nullopt);
  }
}

}  // namespace
}  // namespace zandrel::netinfo
