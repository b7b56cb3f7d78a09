// The series' Wi-Fi figures of the session's client: sampled by the
// monitor's ticks, once a second at most, for the first stream's peer; a
// client on another kind of port is looked up once and then left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duplex/manager.h"
#include "duplex/manager_harness.h"
#include "support/records_fixture.h"

namespace zandrel::duplex {
namespace {

using testing::Harness;
using testing::kBlock;
using testing::mbpsOver;

// A lookup that answers `link` and notes what it was asked.
struct FakeLookup {
  records::LinkRecord link;
  std::vector<std::string> asked;  // "client>server"
};

void useLookup(Harness& h, FakeLookup& fake) {
  h.m.clientRadio().setLookup([&fake](const std::string& client, const std::string& server) {
    fake.asked.push_back(client + ">" + server);
    return fake.link;
  });
}

std::vector<SeriesPoint> pointsOf(Harness& h) {
  SeriesRecord r;
  EXPECT_FALSE(h.m.series("", &r));
  return r.points;
}

TEST(ManagerRadio, AWifiClientsSignalAndRatesEachSecondForTheFirstStreamsPeer) {
  Harness h;
  FakeLookup fake{fixture::wifiLink(), {}};
  useLookup(h, fake);
  h.start();
  h.runTo(300);  // ticks before any stream: no client, no lookup
  EXPECT_TRUE(fake.asked.empty());
  h.m.streamOpened(h.id);
  h.m.streamPeer(h.id, "192.168.1.10", "192.168.1.1");
  h.m.streamPeer(h.id, "192.168.1.99", "192.168.1.1");  // a later stream names no one
  h.m.streamPeer("another-session", "10.0.0.1", "10.0.0.2");
  h.runTo(3000);
  // Ticks every 250 ms, a lookup in each second of the session: at 500 ms,
  // then at 1, 2 and 3 s, each counting in the interval it opens.
  EXPECT_EQ(fake.asked, (std::vector<std::string>(4, "192.168.1.10>192.168.1.1")));
  const std::vector<SeriesPoint> points = pointsOf(h);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].wifi_signal_dbm, -52);
  EXPECT_EQ(points[0].wifi_tx_mbps, 866.7);
  EXPECT_EQ(points[0].wifi_rx_mbps, 6);
  EXPECT_EQ(points[2].wifi_tx_mbps, 866.7);

  // Without a last signal the driver's average stands in; a lookup that
  // finds the station gone leaves its second's figures empty.
  fake.link.wifi->signal_dbm.reset();
  h.runTo(4000);
  fake.link.wifi.reset();
  h.runTo(6000);
  EXPECT_EQ(fake.asked.size(), 7u);
  const std::vector<SeriesPoint> later = pointsOf(h);
  ASSERT_EQ(later.size(), 6u);
  EXPECT_EQ(later[3].wifi_signal_dbm, -52);
  EXPECT_EQ(later[4].wifi_signal_dbm, -54);
  EXPECT_EQ(later[5].wifi_signal_dbm, std::nullopt);
  EXPECT_EQ(later[5].wifi_tx_mbps, std::nullopt);

  // The next session names its client anew.
  ASSERT_FALSE(h.m.stop(h.id));
  h.start();
  h.m.streamPeer(h.id, "192.168.1.20", "192.168.1.1");
  h.runTo(300);
  EXPECT_EQ(fake.asked.back(), "192.168.1.20>192.168.1.1");
}

records::LinkRecord wiredLink() {
  records::LinkRecord l;
  l.client_ip = "10.72.0.2";
  l.port = "p2";
  l.port_kind = "ethernet";
  l.speed_mbps = 10000;
  return l;
}

TEST(ManagerRadio, AClientThatIsNotWirelessIsLookedUpOnceAndHasNullFigures) {
  for (const records::LinkRecord& link : {wiredLink(), fixture::unknownLink()}) {
    Harness h;
    FakeLookup fake{link, {}};
    useLookup(h, fake);
    h.start();
    h.m.streamOpened(h.id);
    h.m.streamPeer(h.id, link.client_ip, "10.72.0.1");
    h.runTo(4000);
    EXPECT_EQ(fake.asked.size(), 1u) << link.reason;
    for (const SeriesPoint& p : pointsOf(h)) {
      EXPECT_EQ(p.wifi_signal_dbm, std::nullopt);
      EXPECT_EQ(p.wifi_tx_mbps, std::nullopt);
      EXPECT_EQ(p.wifi_rx_mbps, std::nullopt);
    }
  }
}

// The real lookup for a client on this host: nothing to sample, and the
// series' Wi-Fi columns are null.
TEST(ManagerRadio, ALoopbackClientOnTheRealLookupHasNoFigures) {
  Harness h;
  h.start();
  h.m.streamOpened(h.id);
  h.m.streamPeer(h.id, "127.0.0.1", "127.0.0.1");
  h.runTo(2000);
  const std::vector<SeriesPoint> points = pointsOf(h);
  ASSERT_EQ(points.size(), 2u);
  for (const SeriesPoint& p : points) EXPECT_EQ(p.wifi_signal_dbm, std::nullopt);
}

// Bytes the streams count while the tick asks the kernel (the lookup
// blocks for it) belong to the next sample: counted into the sample at t,
// they read as a rate above the link's (a 50 Mbit/s link once peaked at
// 58.6 in the first second).
TEST(ManagerRadio, BytesCountedDuringTheLookupGoToTheNextSample) {
  Harness h;
  const std::int64_t late = 4 * kBlock;  // arrives while the lookup runs
  bool counted = false;
  h.m.clientRadio().setLookup([&](const std::string&, const std::string&) {
    if (!counted) h.m.addBytes(h.id, late, 0);
    counted = true;
    return fixture::wifiLink();
  });
  h.start();
  h.m.streamOpened(h.id);
  h.m.streamPeer(h.id, "192.168.1.10", "192.168.1.1");
  h.m.addBytes(h.id, kBlock, 0);
  h.runTo(h.period());  // the first tick: the lookup, and the late bytes
  ASSERT_TRUE(counted);
  EXPECT_DOUBLE_EQ(h.m.snapshot().download_mbps, mbpsOver(kBlock, h.period()));
  h.runTo(2 * h.period());
  EXPECT_DOUBLE_EQ(h.m.snapshot().download_mbps, mbpsOver(late, h.period()));
  EXPECT_EQ(h.m.snapshot().download_bytes, kBlock + late);
}

}  // namespace
}  // namespace zandrel::duplex
