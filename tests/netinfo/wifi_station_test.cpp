/*
 * Builds nl80211 replies in memory and checks what the parsers make of them, so no wireless
 * hardware or kernel is needed. Attribute lists are wrapped by genl into messages and joined by
 * the fixture into a reply, which the station and frequency parsers read whole; the rate parser
 * gets a bare attribute list instead. One two-station dump serves both the field checks and the
 * corruption test, so changing its records or their order affects both. Absent data is expected as
 * nullopt, never as zero.
 */
#include "netinfo/wifi_station.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include "netlink_fixture.h"

namespace zandrel::netinfo {
namespace {

using fixture::Attrs;
using Number = std::optional<int>;

constexpr std::uint16_t kFamily = 0x1c;  // any id the controller hands out

// Puts a generic netlink header in front of the attributes. Only the command is set; the header's
// other fields stay zero.
fixture::Buffer genl(std::uint8_t cmd, const Attrs& attrs) {
  genlmsghdr h{};
  h.cmd = cmd;
  return fixture::message(kFamily, h, attrs);
}

// A station as an 802.11ac access point reports it: VHT out, HE in.
Attrs stationInfo() {
  // The transmit rate carries both bitrate attributes and the receive rate only the 32-bit one, so
  // a parser that relied on the 16-bit field would lose the receive bitrate.
  return Attrs()
      .value<std::int8_t>(NL80211_STA_INFO_SIGNAL, -52)
      .value<std::int8_t>(NL80211_STA_INFO_SIGNAL_AVG, -50)
      .nested(NL80211_STA_INFO_TX_BITRATE,
              Attrs()
                  .value<std::uint16_t>(NL80211_RATE_INFO_BITRATE, 8667)
                  .value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, 8667)
                  .value<std::uint8_t>(NL80211_RATE_INFO_VHT_MCS, 9)
                  .value<std::uint8_t>(NL80211_RATE_INFO_VHT_NSS, 2)
                  .flag(NL80211_RATE_INFO_80_MHZ_WIDTH)
                  .flag(NL80211_RATE_INFO_SHORT_GI))
      .nested(NL80211_STA_INFO_RX_BITRATE,
              Attrs()
                  .value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, 24019)
                  .value<std::uint8_t>(NL80211_RATE_INFO_HE_MCS, 11)
                  .value<std::uint8_t>(NL80211_RATE_INFO_HE_NSS, 2)
                  .value<std::uint8_t>(NL80211_RATE_INFO_HE_GI, 0)
                  .flag(NL80211_RATE_INFO_160_MHZ_WIDTH))
      .value<std::uint32_t>(NL80211_STA_INFO_EXPECTED_THROUGHPUT, 612000)
      .value<std::uint32_t>(NL80211_STA_INFO_TX_RETRIES, 12)
      .value<std::uint32_t>(NL80211_STA_INFO_TX_FAILED, 1)
      .value<std::uint32_t>(NL80211_STA_INFO_CONNECTED_TIME, 3600);
}

fixture::Buffer stationDump() {
  // The sparse record comes first and the full one second, on the same interface. A lookup by MAC
  // therefore has to go past a record that does not match, and cannot pass by taking the first.
  return fixture::reply({
      genl(NL80211_CMD_NEW_STATION,
           Attrs()
               .value<std::uint32_t>(NL80211_ATTR_IFINDEX, 5)
               .bytes(NL80211_ATTR_MAC, {0x02, 0, 0, 0, 0, 0x01})
               .nested(NL80211_ATTR_STA_INFO,
                       Attrs().value<std::int8_t>(NL80211_STA_INFO_SIGNAL, -80))),
      genl(NL80211_CMD_NEW_STATION, Attrs()
                                        .value<std::uint32_t>(NL80211_ATTR_IFINDEX, 5)
                                        .bytes(NL80211_ATTR_MAC, {0x02, 0, 0x5e, 0x10, 0, 0x05})
                                        .nested(NL80211_ATTR_STA_INFO, stationInfo())),
  });
}

TEST(WifiStation, TheStationsFactsFromItsRecord) {
  const fixture::Buffer dump = stationDump();
  const auto s = parseStation(dump, "02:00:5e:10:00:05");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mac, "02:00:5e:10:00:05");
  // The signal is a signed byte: -52 travels as 0xcc, which would read as 204 if taken as
  // unsigned.
  EXPECT_EQ(s->signal_dbm, -52);
  EXPECT_EQ(s->signal_avg_dbm, -50);
  // This attribute is already in kbit/s and passes through unscaled, unlike the bitrates below.
  EXPECT_EQ(s->expected_throughput_kbps, 612000u);
  EXPECT_EQ(s->tx_retries, 12u);
  EXPECT_EQ(s->tx_failed, 1u);
  EXPECT_EQ(s->connected_seconds, 3600u);
  // Stops the test here if either direction is missing, since the lines below dereference both.
  ASSERT_TRUE(s->tx && s->rx);
  // nl80211 counts bitrates in units of 100 kbit/s, so 8667 becomes 866700.
  EXPECT_EQ(s->tx->bitrate_kbps, 866700u);
  EXPECT_EQ(s->tx->standard, "VHT");
  EXPECT_EQ(s->tx->mcs, 9);
  EXPECT_EQ(s->tx->nss, 2);
  EXPECT_EQ(s->tx->width_mhz, 80);
  EXPECT_EQ(s->rx->bitrate_kbps, 2401900u);
  EXPECT_EQ(s->rx->standard, "HE");
  EXPECT_EQ(s->rx->mcs, 11);
  EXPECT_EQ(s->rx->width_mhz, 160);

  // This lookup yields the dump's first record, which holds a signal but no rates or throughput.
  const auto first = parseStation(dump, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mac, "02:00:00:00:00:01");
  EXPECT_EQ(first->tx, std::nullopt);  // what the driver left out stays absent
  EXPECT_EQ(first->expected_throughput_kbps, std::nullopt);
  // A MAC that no record carries gives nothing; it does not fall back to another station.
  EXPECT_EQ(parseStation(dump, "02:00:00:00:00:09"), std::nullopt);
}

TEST(WifiStation, RateInfoNamesTheStandardByTheMcsGiven) {
  struct Case {
    const char* what;
    Attrs rate;
    // Needs 64 bits: the largest 32-bit rate, 4294967295, times 100 is 429496729500.
    std::optional<std::uint64_t> kbps;
    std::string standard;
    // HT has no stream attribute here, so the count comes from the index, eight per stream: 15 / 8
    // + 1 = 2. Index 33 lies beyond the 0 to 31 range where that holds, so its count stays absent.
    // VHT and EHT take theirs from their own attribute.
    Number mcs, nss;
    // 20 when no width flag is present.
    int width;
  } cases[] = {
      {"legacy 54 Mbit/s", Attrs().value<std::uint16_t>(NL80211_RATE_INFO_BITRATE, 540), 54000,
       "legacy", std::nullopt, std::nullopt, 20},
      {"HT MCS 15 is two streams",
       Attrs().value<std::uint8_t>(NL80211_RATE_INFO_MCS, 15).flag(NL80211_RATE_INFO_40_MHZ_WIDTH),
       std::nullopt, "HT", 15, 2, 40},
      {"HT MCS 33 mixes modulations", Attrs().value<std::uint8_t>(NL80211_RATE_INFO_MCS, 33),
       std::nullopt, "HT", 33, std::nullopt, 20},
      {"BITRATE32 wins over the 16-bit field",
       Attrs()
           .value<std::uint16_t>(NL80211_RATE_INFO_BITRATE, 65535)
           .value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, 72060),
       7206000, "legacy", std::nullopt, std::nullopt, 20},
      {"EHT over 320 MHz",
       Attrs()
           .value<std::uint8_t>(NL80211_RATE_INFO_EHT_MCS, 13)
           .value<std::uint8_t>(NL80211_RATE_INFO_EHT_NSS, 4)
           .flag(NL80211_RATE_INFO_320_MHZ_WIDTH),
       std::nullopt, "EHT", 13, 4, 320},
      {"80+80 is 160 wide",
       Attrs()
           .value<std::uint8_t>(NL80211_RATE_INFO_VHT_MCS, 7)
           .flag(NL80211_RATE_INFO_80P80_MHZ_WIDTH),
       std::nullopt, "VHT", 7, std::nullopt, 160},
      {"the largest BITRATE32 does not wrap",
       Attrs().value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32, 0xffffffff), 429496729500,
       "legacy", std::nullopt, std::nullopt, 20},
      {"a byte field of the wrong size", Attrs().value<std::uint16_t>(NL80211_RATE_INFO_VHT_MCS, 7),
       std::nullopt, "legacy", std::nullopt, std::nullopt, 20},
  };
  for (const Case& c : cases) {
    // The attributes go in without any message header, as they would sit inside a nested rate
    // attribute.
    const auto r = parseRateInfo(c.rate.data());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->bitrate_kbps, c.kbps) << c.what;
    EXPECT_EQ(r->standard, c.standard) << c.what;
    EXPECT_EQ(r->mcs, c.mcs) << c.what;
    EXPECT_EQ(r->nss, c.nss) << c.what;
    EXPECT_EQ(r->width_mhz, c.width) << c.what;
  }
  // No attributes at all means no rate, whereas a list whose only field has the wrong size still
  // gives a legacy rate with nothing filled in.
  EXPECT_EQ(parseRateInfo({}), std::nullopt);
}

TEST(WifiStation, TheRadiosFrequencyAndBand) {
  const fixture::Buffer reply = fixture::reply({
      genl(NL80211_CMD_NEW_INTERFACE,
           Attrs().value<std::uint32_t>(NL80211_ATTR_IFINDEX, 4)),  // no channel
      genl(NL80211_CMD_NEW_INTERFACE, Attrs()
                                          .value<std::uint32_t>(NL80211_ATTR_IFINDEX, 5)
                                          .value<std::uint32_t>(NL80211_ATTR_WIPHY_FREQ, 5180)),
  });
  EXPECT_EQ(parseInterfaceFrequency(reply, 5), 5180u);
  // An interface without a channel and one not in the reply, as on the next line, give the same
  // result, so a caller cannot tell them apart.
  EXPECT_EQ(parseInterfaceFrequency(reply, 4), std::nullopt);
  EXPECT_EQ(parseInterfaceFrequency(reply, 6), std::nullopt);
  // The values probe the band edges: 5885 still counts as 5 GHz while 5935 is already 6 GHz. 915
  // and 0 belong to no band.
  const std::pair<std::uint32_t, std::string> bands[] = {
      {2412, "2.4 GHz"}, {2484, "2.4 GHz"}, {5180, "5 GHz"}, {5885, "5 GHz"}, {5935, "6 GHz"},
      {7115, "6 GHz"},   {60480, "60 GHz"}, {915, ""},       {0, ""},
  };
  for (const auto& [mhz, band] : bands) EXPECT_EQ(bandOfFrequency(mhz), band) << mhz;
}

// Every prefix of a dump, and every byte of it flipped, parses without
// reading past the end (the sanitizer builds check that).
TEST(WifiStation, TruncatedAndCorruptedRepliesDoNotCrash) {
  const fixture::Buffer dump = stationDump();
  // Runs up to and including the full size, so the last round parses the dump uncut.
  for (std::size_t n = 0; n <= dump.size(); ++n) {
    (void)parseStation(Bytes(dump.data(), n), "");
    // A fresh copy each round keeps the damage to a single byte.
    fixture::Buffer flipped = dump;
    // Inverts all eight bits, so a small length byte such as 0x05 turns into 0xfa and claims far
    // more than is there. The check skips the last round, where n is one past the end.
    if (n < dump.size()) flipped[n] ^= 0xff;
    (void)parseStation(flipped, "02:00:5e:10:00:05");
  }
  // Losing just the final byte must make the lookup fail, not return a partly read station.
  EXPECT_EQ(parseStation(Bytes(dump.data(), dump.size() - 1), "02:00:5e:10:00:05"), std::nullopt);
}

}  // namespace
}  // namespace zandrel::netinfo
