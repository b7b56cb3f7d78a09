// The run's figures against the link's nominal rate: which view of the
// link gives it, which rate each direction takes, and the words for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/link_report.h"
#include "support/records_fixture.h"

namespace zandrel::load {
namespace {

// A wired full-duplex port with the given speed. fillNominal comes last because it derives the
// nominal rates from the kind and speed set above it.
records::LinkRecord portLink(std::int64_t speed) {
  records::LinkRecord l;
  l.client_ip = "192.168.1.10";
  l.interface = "br-lan";
  l.port = "lan2";
  l.port_kind = "ethernet";
  l.speed_mbps = speed;
  l.duplex = "full";
  records::fillNominal(l);
  return l;
}

// A Wi-Fi station whose last rates are tx and rx.
records::StationRecord station(std::optional<double> tx, std::optional<double> rx) {
  // The fixture's station must come with both tx and rx, which are dereferenced unchecked. A
  // nullopt argument gives a station that is present but has no rate in that direction.
  records::StationRecord s = fixture::station();
  s.tx->bitrate_mbps = tx;
  s.rx->bitrate_mbps = rx;
  return s;
}

// The nominal rates are filled after the station is replaced, so they follow tx and rx given here
// and not the fixture's own.
records::LinkRecord wifiLink(std::optional<double> tx, std::optional<double> rx) {
  records::LinkRecord l = fixture::wifiLink();
  l.wifi = station(tx, rx);
  records::fillNominal(l);
  return l;
}

TEST(LinkReport, EachDirectionAgainstTheNominalRateOfTheBestView) {
  const records::LinkRecord nothing = fixture::unknownLink();
  records::LinkRecord wifi_gone = fixture::wifiLink();  // a Wi-Fi port whose station went
  // Refilling after the reset leaves a record that exists but has no rate. Such a record must not
  // keep the client's own Wi-Fi from being used.
  wifi_gone.wifi.reset();
  records::fillNominal(wifi_gone);
  struct Case {
    const char* what;
    // The view lists the host's record at the start, the one at the end, then the client's own
    // link. Start 100 and end 1000 must therefore give "of 1000 Mbit/s".
    LinkView view;
    bool download, upload;
    // An empty list means no comparison at all may come back.
    std::vector<std::string> lines;  // "direction: text source"
    // Cases that give no figures of their own print these as 120 and 12. At a 175 Mbit/s PHY rate,
    // 65 % is 113.75, shown as 114.
    double down_mbps = 120.4, up_mbps = 12.2;  // measured
  } cases[] = {
      {"a port: its speed both ways", {portLink(100), portLink(100), std::nullopt}, true, true,
       {"download: 94 of 100 Mbit/s port (TCP carries at most 94) host",
        "upload: 12 of 100 Mbit/s port (TCP carries at most 94) host"},
       94.3},
      {"the host's Wi-Fi: tx is the download, rx the upload", {std::nullopt, wifiLink(175, 130), std::nullopt}, true,
       true,
       {"download: 120 Mbit/s at a 175 Mbit/s PHY rate (Wi-Fi carries about 65 %: 114) host",
        "upload: 12 Mbit/s at a 130 Mbit/s PHY rate (Wi-Fi carries about 65 %: 84) host"}},
      {"the view at the end before the one at the start", {portLink(100), portLink(1000), std::nullopt}, true, false,
       {"download: 120 of 1000 Mbit/s port (TCP carries at most 941) host"}},
      {"a direction not tested, or without a rate, is left out", {wifiLink(175, std::nullopt), std::nullopt, std::nullopt},
       false, true, {}},
      {"nothing from the host: this client's own Wi-Fi, rx the download",
       {nothing, wifi_gone, OwnLink{"wlan0", station(130, 175), ""}}, true, true,
       {"download: 120 Mbit/s at a 175 Mbit/s PHY rate (Wi-Fi carries about 65 %: 114) client",
        "upload: 12 Mbit/s at a 130 Mbit/s PHY rate (Wi-Fi carries about 65 %: 84) client"}},
      {"no nominal rate anywhere", {nothing, nothing, OwnLink{"eth0", std::nullopt, "not wireless"}}, true, true, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const AgainstNominal& a : againstNominal(c.view, c.download, c.down_mbps, c.upload, c.up_mbps)) {
      // The share is compared as a number because the text shows only whole Mbit/s, which would
      // hide a small difference.
      if (a.basis == "port") {
        EXPECT_EQ(a.goodput_share, records::kEthernetGoodputShare) << c.what;
      }
      got.push_back(a.direction + ": " + againstNominalText(a) + " " + a.source);
    }
    // Comparing whole lists also fixes the order, download before upload, and catches a line too
    // many.
    EXPECT_EQ(got, c.lines) << c.what;
  }
}

TEST(LinkReport, TheSummarySaysWhatEachEndKnows) {
  LinkView v{portLink(1000), portLink(1000), OwnLink{"eth0", std::nullopt, "the connection runs over eth0, which is not wireless"}};
  // The upload is marked as not tested, so its 0 must yield no line.
  std::vector<AgainstNominal> against = againstNominal(v, true, 941.2, false, 0);
  EXPECT_EQ(linkText(v, against),
            "Link (host's view): 192.168.1.10 on br-lan port lan2, ethernet 1000 Mbit/s full duplex\n"
            "Own Wi-Fi: none (the connection runs over eth0, which is not wireless)\n"
            "download against the link: 941 of 1000 Mbit/s port (TCP carries at most 941)\n");
  // Here the host did answer but knows no link, so its reason is printed. With no own link and no
  // comparisons, the other two lines are left out.
  LinkView none{fixture::unknownLink(), fixture::unknownLink(), std::nullopt};
  EXPECT_EQ(linkText(none, {}),
            "Link (host's view): 127.0.0.1: the client is this host (127.0.0.1 is a loopback address)\n");
  // An empty view means the host gave no record at all, which is worded differently from a record
  // without a link.
  EXPECT_EQ(linkText(LinkView{}, {}), "Link (host's view): no answer (the host has no link endpoint)\n");
}

}  // namespace
}  // namespace zandrel::load
