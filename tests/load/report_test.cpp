// Reading the server's records and writing the run's report.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/clock.h"
#include "load/records.h"
#include "load/report.h"

namespace zandrel::load {
namespace {

TEST(Records, ReadsASnapshotWithItsTimeline) {
  const char* text =
      R"({"id":"abc","state":"stopped","threads":4,"active_streams":3,"started_at":"x","elapsed_seconds":10.5,)"
      R"("download_bytes":41943040,"upload_bytes":262144,"download_mbps":0,"upload_mbps":1.5,)"
      R"("last_download_mbps":1,"last_upload_mbps":2,"peak_download_mbps":900,"peak_upload_mbps":12.25,)"
      R"("average_download_mbps":31.9,"average_upload_mbps":0.2,"events":[{"type":"started","at":"t0"},)"
      R"({"type":"flow_resumed","at":"t1","outage_ms":7012,"download_mbps":940.5,"upload_mbps":3}]})";
  auto s = parseSnapshot(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "abc");
  EXPECT_FALSE(s->live());
  EXPECT_EQ(s->threads, 4);
  EXPECT_EQ(s->active_streams, 3);
  EXPECT_EQ(s->download_bytes, 41943040);
  EXPECT_EQ(s->upload_mbps, 1.5);
  EXPECT_EQ(s->peak_upload_mbps, 12.25);
  EXPECT_EQ(s->average_download_mbps, 31.9);
  ASSERT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->events[0].type, "started");
  EXPECT_EQ(s->events[0].outage_ms, 0);
  EXPECT_EQ(s->events[1].outage_ms, 7012);
  EXPECT_EQ(s->events[1].download_mbps, 940.5);
  EXPECT_EQ(s->events[1].upload_mbps, 3);
}

TEST(Records, ReadsTheIdleSnapshotAndRefusesOtherTexts) {
  auto idle = parseSnapshot(
      R"({"state":"idle","threads":0,"active_streams":0,"elapsed_seconds":0,"download_bytes":0,"events":null})");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->id, "");
  EXPECT_TRUE(idle->events.empty());
  EXPECT_FALSE(parseSnapshot("{\"error\":\"x\"}"));
  EXPECT_FALSE(parseSnapshot("not json"));
  EXPECT_FALSE(parseSnapshot("[]"));
  auto session = parseSession(R"({"id":"0f3a","threads":8})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, "0f3a");
  EXPECT_EQ(session->threads, 8);
  EXPECT_FALSE(parseSession(R"({"threads":8})"));
}

TEST(Report, IntervalsFromCumulativeCounts) {
  FakeClock clock;
  IntervalMeter meter(clock.now());
  clock.advance(std::chrono::seconds(1));
  Interval a = meter.next(clock.now(), Totals{125'000'000, 0, 12'500'000, 0});
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.end, 1);
  EXPECT_DOUBLE_EQ(a.download_mbps, 1000);
  EXPECT_DOUBLE_EQ(a.upload_mbps, 100);
  clock.advance(std::chrono::milliseconds(500));
  Interval b = meter.next(clock.now(), Totals{187'500'000, 0, 12'500'000, 0});
  EXPECT_EQ(b.start, 1);
  EXPECT_EQ(b.end, 1.5);
  EXPECT_DOUBLE_EQ(b.download_mbps, 1000);
  EXPECT_EQ(b.upload_mbps, 0);
  EXPECT_EQ(meter.next(clock.now(), Totals{}).download_mbps, 0);  // an empty span
  EXPECT_EQ(intervalLine(a), "  0.00-1.00   s       1000.0        100.0            -            -\n");
}

TEST(Report, JsonCarriesLocalServerDifferenceAndEvents) {
  RunReport r;
  r.url = "http://h:1";
  r.id = "abc";
  r.threads = 2;
  r.dir = "both";
  r.local_seconds = 2;
  r.local = Totals{8388608 + 100, 2, 262144, 1};
  Snapshot s;
  s.state = "stopped";
  s.download_bytes = 4194304;
  s.upload_bytes = 262144;
  s.average_download_mbps = 16;
  s.events.push_back(Event{"stopped", "t", 0, 1.5, 0});
  r.server = s;
  r.problems.push_back("stream 1: cut: the server closed the connection");
  boost::json::value v = boost::json::parse(summaryJson(r));
  EXPECT_EQ(v.at("local").at("download_messages").as_int64(), 2);
  EXPECT_EQ(v.at("difference").at("download_bytes").as_int64(), 4194404);
  EXPECT_EQ(v.at("difference").at("upload_bytes").as_int64(), 0);
  EXPECT_EQ(v.at("events").at(0).at("type").as_string(), "stopped");
  EXPECT_EQ(v.at("problems").at(0).as_string(), "stream 1: cut: the server closed the connection");

  std::string text = summaryText(r);
  EXPECT_NE(text.find("problem: stream 1: cut"), std::string::npos);
  EXPECT_NE(text.find("stopped"), std::string::npos);
  r.server.reset();
  EXPECT_TRUE(boost::json::parse(summaryJson(r)).at("server").is_null());
}

}  // namespace
}  // namespace zandrel::load
