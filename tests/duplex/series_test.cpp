#include "duplex/series.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

namespace zandrel::duplex {
namespace {

using std::chrono::milliseconds;

std::vector<std::int64_t> downloads(const Series& s) {
  std::vector<std::int64_t> out;
  for (const SeriesPoint& p : s.points()) out.push_back(p.download_bytes);
  return out;
}

std::int64_t sum(const std::vector<std::int64_t>& v) {
  // The typed zero sets the type of the accumulator; a plain 0 would add up in int.
  return std::accumulate(v.begin(), v.end(), std::int64_t{0});
}

TEST(Series, IntervalsFromTheStartCompleteOnesOnly) {
  // `download` is the running total at that time, not the bytes since the previous record.
  struct Record {
    std::int64_t at_ms, download;
  };
  // In the long gap, 3000 bytes over 3000 ms put 500 before the first boundary and 1000 in each of
  // the next two intervals; the last 500 wait in an unfinished one. In the rounding case, 10 bytes
  // over 3 s reach 3.33, 6.67 and 10 at the boundaries; rounding these totals to 3, 7 and 10 and
  // taking differences gives 3, 4, 3, which still adds up to 10.
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"ticks on the grid", {{250, 10}, {500, 20}, {750, 30}, {1000, 40}, {1250, 50}}, {40}},
      {"nothing before the first boundary", {{250, 10}, {999, 99}}, {}},
      {"a tick across a boundary is split by time",
       {{900, 900}, {1100, 1300}},  // 2000 bytes/s from 900 to 1100: 200 before 1000
       {1100}},
      {"a long gap fills every interval it spans, evenly",
       {{500, 0}, {3500, 3000}},
       {500, 1000, 1000}},
      {"a tick at or before the previous one is ignored",
       {{1000, 100}, {1000, 500}, {900, 700}, {2000, 300}},
       {100, 200}},
      {"rounding never loses a byte", {{3000, 10}}, {3, 4, 3}},
  };
  for (const Case& c : cases) {
    Series s;
    for (const Record& r : c.records) s.record(milliseconds(r.at_ms), r.download, 0, {});
    EXPECT_EQ(downloads(s), c.want) << c.name;
    EXPECT_EQ(s.interval(), std::chrono::seconds(1)) << c.name;
  }
}

TEST(Series, PointsAddUpToTheCountsAtTheLastBoundary) {
  // Uneven reports on the 250 ms grid and a stop at a whole second: the
  // series holds every byte the session's totals hold, each way.
  Series s;
  std::int64_t dl = 0, ul = 0;
  for (int tick = 1; tick <= 40; ++tick) {
    dl += 4194304 * (tick % 3);
    ul += 262144 * (tick % 5) + 17;
    // Three of four reports come 3 ms early (247, 497, 747), but the fourth falls on the whole
    // second, so the total at each boundary is known exactly.
    s.record(milliseconds(250 * tick - (tick % 4 == 0 ? 0 : 3)), dl, ul, {});
  }
  // Same time and totals as tick 40, so it adds neither an eleventh point nor any bytes.
  s.record(milliseconds(10000), dl, ul, {});  // the stop
  ASSERT_EQ(s.points().size(), 10u);
  EXPECT_EQ(sum(downloads(s)), dl);
  std::int64_t up = 0;
  for (const SeriesPoint& p : s.points()) up += p.upload_bytes;
  EXPECT_EQ(up, ul);
}

TEST(Series, AtTheCapPairsMergeAndTheIntervalDoubles) {
  Series s(4);
  // 1000 bytes in each second i, 1 .. 9 s.
  for (int sec = 1; sec <= 3; ++sec) s.record(std::chrono::seconds(sec), 1000 * sec, 0, {});
  EXPECT_EQ(downloads(s), (std::vector<std::int64_t>{1000, 1000, 1000}));
  s.record(std::chrono::seconds(4), 4000, 0, {});  // the fourth point: merged at once
  EXPECT_EQ(downloads(s), (std::vector<std::int64_t>{2000, 2000}));
  EXPECT_EQ(s.interval(), std::chrono::seconds(2));
  s.record(std::chrono::seconds(5), 5000, 0, {});  // half of [4, 6)
  EXPECT_EQ(downloads(s), (std::vector<std::int64_t>{2000, 2000}));
  s.record(std::chrono::seconds(6), 6000, 0, {});
  EXPECT_EQ(downloads(s), (std::vector<std::int64_t>{2000, 2000, 2000}));
  // Completes [6, 8) as the fourth point, so four points of 2000 become two of 4000.
  s.record(std::chrono::seconds(8), 8000, 0, {});  // the cap again
  EXPECT_EQ(downloads(s), (std::vector<std::int64_t>{4000, 4000}));
  EXPECT_EQ(s.interval(), std::chrono::seconds(4));

  // The default cap keeps half an hour at one point a second, and a day in
  // at most 1800 points.
  Series day;
  for (int sec = 1; sec <= 1799; ++sec) day.record(std::chrono::seconds(sec), sec, 0, {});
  EXPECT_EQ(day.points().size(), 1799u);
  EXPECT_EQ(day.interval(), std::chrono::seconds(1));
  // The interval doubles whenever 1800 points are full: at 1800, 3600, 7200, 14400, 28800 and
  // 57600 s, which takes it from 1 s to 64 s. The next doubling would come at 115200 s, after the
  // day's end. At one byte a second, each point then holds 64 bytes.
  for (int sec = 1800; sec <= 86400; sec += 5) day.record(std::chrono::seconds(sec), sec, 0, {});
  EXPECT_LE(day.points().size(), 1800u);
  EXPECT_EQ(day.interval(), std::chrono::seconds(64));
  EXPECT_EQ(sum(downloads(day)), static_cast<std::int64_t>(day.points().size()) * 64);
}

TEST(Series, RttIsTheLatestFigureOfItsInterval) {
  Series s(4);
  auto rtt = [](std::optional<double> d, std::optional<double> u) {
    RttFigures f;
    f.download_ms = d;
    f.upload_ms = u;
    return f;
  };
  // A Wi-Fi client's figures go the same way, each on its own.
  auto radio = [](std::optional<double> signal, std::optional<double> tx) {
    return RadioFigures{signal, tx, std::nullopt};
  };
  s.record(milliseconds(250), 1, 1, rtt(5.0, std::nullopt), radio(-50, 300));
  s.record(milliseconds(750), 2, 2, rtt(7.5, 3.0), radio(-55, std::nullopt));
  s.record(milliseconds(1000), 3, 3, rtt(9.0, 4.0), radio(-60, 400));  // at the boundary: the next interval's
  s.record(milliseconds(2000), 4, 4, rtt(std::nullopt, std::nullopt));
  s.record(milliseconds(3000), 5, 5, {});
  ASSERT_EQ(s.points().size(), 3u);
  EXPECT_EQ(s.points()[0].rtt_download_ms, 7.5);
  EXPECT_EQ(s.points()[0].rtt_upload_ms, 3.0);
  EXPECT_EQ(s.points()[0].wifi_signal_dbm, -55);
  EXPECT_EQ(s.points()[0].wifi_tx_mbps, 300);  // the latest the interval saw
  EXPECT_EQ(s.points()[0].wifi_rx_mbps, std::nullopt);
  EXPECT_EQ(s.points()[1].rtt_download_ms, 9.0);
  EXPECT_EQ(s.points()[1].wifi_signal_dbm, -60);
  EXPECT_EQ(s.points()[2].rtt_download_ms, std::nullopt);
  EXPECT_EQ(s.points()[2].rtt_upload_ms, std::nullopt);
  EXPECT_EQ(s.points()[2].wifi_signal_dbm, std::nullopt);
  EXPECT_EQ(s.points()[2].wifi_tx_mbps, std::nullopt);
  s.record(milliseconds(4000), 6, 6, {});  // merging keeps the later figure, else the earlier
  ASSERT_EQ(s.points().size(), 2u);
  EXPECT_EQ(s.points()[0].rtt_download_ms, 9.0);
  EXPECT_EQ(s.points()[0].wifi_signal_dbm, -60);
  EXPECT_EQ(s.points()[0].wifi_tx_mbps, 400);
  EXPECT_EQ(s.points()[1].rtt_download_ms, std::nullopt);
  EXPECT_EQ(s.points()[1].wifi_signal_dbm, std::nullopt);
}

// The series answer, its points as arrays with null for no RTT, byte for
// byte: RecordsGolden, with the shared fixture.

}  // namespace
}  // namespace zandrel::duplex
