// Reading the server's records and writing the run's report.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "load/records.h"
#include "load/report.h"
#include "support/records_fixture.h"

namespace zandrel::load {
namespace {

TEST(Records, ReadsASnapshotWithItsTimeline) {
  // The text mixes whole and fractional numbers, an event with few members and one member of the
  // wrong type, to show that each is read on its own terms.
  const char* text =
      R"({"id":"abc","state":"stopped","threads":4,"active_streams":3,"started_at":"x","elapsed_seconds":10.5,)"
      R"("download_bytes":41943040,"upload_bytes":262144,"download_mbps":0,"upload_mbps":1.5,)"
      R"("last_download_mbps":1,"last_upload_mbps":2,"peak_download_mbps":900,"peak_upload_mbps":12.25,)"
      R"("average_download_mbps":31.9,"average_upload_mbps":0.2,"events":[{"type":"started","at":"t0"},)"
      R"({"type":"flow_resumed","at":"t1","outage_ms":7012,"download_mbps":940.5,"upload_mbps":3}],)"
      R"("rtt_download_ms":451,"rtt_upload_ms":437.4,"rtt_idle_ms":"x"})";
  auto s = parseSnapshot(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "abc");
  // A session in the state "stopped" no longer counts as live, though its snapshot still lists 3
  // active streams.
  EXPECT_FALSE(s->live());
  EXPECT_EQ(s->threads, 4);
  EXPECT_EQ(s->active_streams, 3);
  EXPECT_EQ(s->download_bytes, 41943040);
  EXPECT_EQ(s->upload_mbps, 1.5);
  EXPECT_EQ(s->peak_upload_mbps, 12.25);
  EXPECT_EQ(s->average_download_mbps, 31.9);
  ASSERT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->events[0].type, "started");
  // The "started" event has no outage_ms in the text, and a missing number in an event reads as 0.
  EXPECT_EQ(s->events[0].outage_ms, 0);
  EXPECT_EQ(s->events[1].outage_ms, 7012);
  EXPECT_EQ(s->events[1].download_mbps, 940.5);
  EXPECT_EQ(s->events[1].upload_mbps, 3);
  EXPECT_EQ(s->rtt_download_ms, 451);
  EXPECT_EQ(s->rtt_upload_ms, 437.4);
  // A value of the wrong type makes just this figure unknown; the rest of the snapshot is still
  // accepted.
  EXPECT_FALSE(s->rtt_idle_ms);  // not a number
  EXPECT_FALSE(parseSnapshot(R"({"state":"idle"})")->rtt_download_ms);  // omitted while unknown
}

TEST(Records, ReadsTheIdleSnapshotAndRefusesOtherTexts) {
  // An idle server has no session, so the id is missing and the events are null. Both must read as
  // empty values and not as a reason to refuse the text.
  auto idle = parseSnapshot(
      R"({"state":"idle","threads":0,"active_streams":0,"elapsed_seconds":0,"download_bytes":0,"events":null})");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->id, "");
  EXPECT_TRUE(idle->events.empty());
  // This is valid JSON but has no state. The state alone is enough for a snapshot, as
  // {"state":"idle"} shows in the test above.
  EXPECT_FALSE(parseSnapshot("{\"error\":\"x\"}"));
  EXPECT_FALSE(parseSnapshot("not json"));
  // An array parses as JSON too, so the reader has to check that it holds an object before it
  // looks for members.
  EXPECT_FALSE(parseSnapshot("[]"));
  auto session = parseSession(R"({"id":"0f3a","threads":8})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, "0f3a");
  EXPECT_EQ(session->threads, 8);
  // A session without an id is refused, since the id is what names it; the thread count alone does
  // not make one.
  EXPECT_FALSE(parseSession(R"({"threads":8})"));
}

TEST(Report, IntervalsFromCumulativeCounts) {
  FakeClock clock;
  // The meter keeps the time and totals of its last call and returns the differences, so it must
  // be given running totals, not the bytes of one second.
  IntervalMeter meter(clock.now());
  clock.advance(std::chrono::seconds(1));
  // The upload rate comes from the last field, the acknowledged bytes: 12,500,000 bytes in 1 s are
  // 100 Mbit/s. The 12,600,000 written would give 100.8.
  Interval a = meter.next(clock.now(), Totals{125'000'000, 0, 12'600'000, 0, 12'500'000});
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.end, 1);
  EXPECT_EQ(a.download_bytes, 125'000'000u);
  EXPECT_DOUBLE_EQ(a.download_mbps, 1000);
  EXPECT_DOUBLE_EQ(a.upload_mbps, 100);
  clock.advance(std::chrono::milliseconds(500));
  // The running total rises by 62,500,000 bytes in half a second, which is again 1000 Mbit/s. The
  // upload totals stand still, so that rate is 0.
  Interval b = meter.next(clock.now(), Totals{187'500'000, 0, 12'600'000, 0, 12'500'000});
  EXPECT_EQ(b.start, 1);
  EXPECT_EQ(b.end, 1.5);
  EXPECT_EQ(b.download_bytes, 62'500'000u);
  EXPECT_DOUBLE_EQ(b.download_mbps, 1000);
  EXPECT_EQ(b.upload_mbps, 0);
  // The clock has not moved since the last call, and the totals even fall to 0. The rate must come
  // out as 0, not as a division by zero.
  EXPECT_EQ(meter.next(clock.now(), Totals{}).download_mbps, 0);  // an empty span
  // The server's two rates are unknown here and print as "-", while a known 0 prints as "0.0" in
  // the line checked below.
  EXPECT_EQ(intervalLine(a), "  0.00-1.00   s      1,000.0        100.0            -            -\n");
  // The same interval is reused with large values to show that times and rates are both grouped by
  // thousands and the columns stay in line.
  b.start = 1234.5;
  b.end = 1235.5;
  b.server_download_mbps = 0;
  b.server_upload_mbps = 12345.67;
  EXPECT_EQ(intervalLine(b), "1,234.50-1,235.50 s      1,000.0          0.0          0.0     12,345.7\n");
}

// The summary average is the time-weighted mean of the interval lines, over
// their span: whatever the client counts after the last line (the wind-down,
// the messages under way at the stop) is not in it, and a late tick that
// makes one line longer weighs by its length.
TEST(Report, SummaryAverageIsTheMeanOfTheLines) {
  struct Step {
    int ms;               // the line's length
    std::uint64_t down;   // bytes in the line
    std::uint64_t up;
  };
  struct Case {
    const char* name;
    std::vector<Step> lines;
    double down_mbps;  // the average the summary must show
    double up_mbps;
  };
  // In the second case the lines hold 7,125,000 download bytes over 3 s, so the average is 57 Mbit
  // / 3 s = 19 Mbit/s; the upload's 1,875,000 bytes give 5. In the slow start the empty first
  // second counts too: 20 Mbit over 3 s.
  const Case cases[] = {
      {"steady 20 Mbit/s", {{1000, 2'500'000, 0}, {1000, 2'500'000, 0}, {1000, 2'500'000, 0}}, 20, 0},
      {"a late tick and a short last line",
       {{1000, 2'375'000, 625'000}, {1300, 3'087'500, 812'500}, {700, 1'662'500, 437'500}},
       19, 5},
      {"a slow start", {{1000, 0, 0}, {1000, 1'250'000, 125'000}, {1000, 1'250'000, 125'000}}, 20.0 / 3, 2.0 / 3},
      {"one line", {{2500, 6'250'000, 0}}, 20, 0},
      {"an interrupted run", {{1000, 2'500'000, 0}, {150, 375'000, 0}}, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    IntervalMeter meter(clock.now());
    Totals t;
    RunReport r;
    r.id = "s1";
    for (const Step& s : c.lines) {
      clock.advance(std::chrono::milliseconds(s.ms));
      t.download_bytes += s.down;
      t.upload_acked += s.up;
      // The average must go by acknowledged bytes. In the one-line case, counting these 262,144
      // written bytes would show about 0.84 Mbit/s of upload where 0 is expected.
      t.upload_bytes = t.upload_acked + 262144;  // written, not yet acknowledged
      r.intervals.push_back(meter.next(clock.now(), t));
    }
    // The client goes on counting after the last line: 4 MiB more.
    r.at_end = t;
    // The extra 4 MiB goes into at_end and local but into no interval, so an average taken from
    // either would come out too high and fail below.
    r.at_end.download_bytes += 4194304;
    r.local = r.at_end;

    // The mean is worked out a second time from the printed rates, each weighted by its line's
    // length, so it does not lean on the byte counts that averageOf returns.
    double weighted_down = 0, weighted_up = 0, span = 0;
    for (const Interval& i : r.intervals) {
      weighted_down += i.download_mbps * (i.end - i.start);
      weighted_up += i.upload_mbps * (i.end - i.start);
      span += i.end - i.start;
    }
    const SpanAverage avg = averageOf(r.intervals);
    EXPECT_NEAR(avg.download_mbps, c.down_mbps, 1e-9);
    EXPECT_NEAR(avg.upload_mbps, c.up_mbps, 1e-9);
    EXPECT_NEAR(avg.download_mbps, weighted_down / span, 1e-9);
    EXPECT_NEAR(avg.upload_mbps, weighted_up / span, 1e-9);
    // The average's byte count stops at the last line, without the 4 MiB added afterwards.
    EXPECT_EQ(avg.download_bytes, t.download_bytes);
    EXPECT_EQ(avg.start, 0);
    EXPECT_NEAR(avg.end, span, 1e-9);

    char expected[64];
    std::snprintf(expected, sizeof expected, " bytes %10.2f Mbps\n", c.down_mbps);  // all below 1,000
    const std::string text = summaryText(r);
    // The byte count is right-aligned in 18 columns: "7,500,000" has 9 characters and gets 9
    // spaces. The subtraction is unsigned, so a count in these cases must not be longer than 18
    // characters.
    EXPECT_NE(text.find("  Download  " + std::string(18 - groupDigits(t.download_bytes).size(), ' ') +
                        groupDigits(t.download_bytes) + expected),
              std::string::npos)
        << text;
    boost::json::value v = boost::json::parse(summaryJson(r));
    EXPECT_NEAR(v.at("average").at("download_mbps").to_number<double>(), c.down_mbps, 1e-9);
    EXPECT_NEAR(v.at("average").at("upload_mbps").to_number<double>(), c.up_mbps, 1e-9);
    EXPECT_EQ(v.at("average").at("download_bytes").to_number<std::uint64_t>(), t.download_bytes);
    // The JSON keeps both figures: the local count includes the 4 MiB that the average leaves out.
    EXPECT_EQ(v.at("local").at("download_bytes").to_number<std::uint64_t>(), t.download_bytes + 4194304);
  }
  // A run that ended before its first line has a span of 0, and its average must be 0 rather than
  // a division by zero.
  EXPECT_EQ(averageOf({}).download_mbps, 0);
}

TEST(Report, GroupsDigits) {
  // The values sit on both sides of the first comma (999 and 1000) and reach to the largest 64-bit
  // number, which needs six commas.
  const std::pair<std::uint64_t, const char*> plain[] = {
      {0, "0"},         {7, "7"},           {999, "999"}, {1000, "1,000"}, {123456, "123,456"},
      {1234567, "1,234,567"}, {1234567890, "1,234,567,890"}, {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [v, text] : plain) EXPECT_EQ(groupDigits(v), text);
  // Zero carries no sign and positive numbers get a plus, as suits a difference. INT64_MIN has no
  // positive counterpart in 64 signed bits, so its digits cannot be had by simply negating it.
  const std::pair<std::int64_t, const char*> with_sign[] = {
      {0, "0"},
      {12, "+12"},
      {-1000, "-1,000"},
      {-5064761088, "-5,064,761,088"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [v, text] : with_sign) EXPECT_EQ(groupDigitsSigned(v), text);
  // Rounding has to come before grouping: 999.96 becomes 1000.0 and so needs a comma, while 999.94
  // stays at 999.9. With 0 decimals the point goes too.
  const std::tuple<double, int, const char*> fixed[] = {
      {0, 1, "0.0"},          {999.94, 1, "999.9"},         {999.96, 1, "1,000.0"},
      {12345.678, 2, "12,345.68"}, {-1234567.5, 1, "-1,234,567.5"}, {1e6, 0, "1,000,000"},
  };
  for (const auto& [v, decimals, text] : fixed) EXPECT_EQ(groupFixed(v, decimals), text) << v;
}

TEST(Report, JsonCarriesLocalServerDifferenceAndEvents) {
  RunReport r;
  r.url = "http://h:1";
  r.id = "abc";
  r.threads = 2;
  r.dir = "both";
  r.end_seconds = 2;
  // The two totals differ on purpose. At the stop the client had 4,194,404 download bytes, 100
  // more than the server's 4,194,304; by the end of its wind-down it had 8,388,608.
  r.at_end = Totals{4194304 + 100, 1, 262144, 1};
  r.local = Totals{8388608, 2, 262144, 1};
  r.cut_messages = 1;
  Snapshot s;
  s.state = "stopped";
  s.threads = 2;
  s.download_bytes = 4194304;
  s.upload_bytes = 262144;
  s.average_download_mbps = 16;
  s.events.push_back(Event{"stopped", "t", 0, 1.5, 0});
  r.server = s;
  // One problem is followed into both outputs: an entry of the JSON array and a "problem:" line in
  // the text.
  r.problems.push_back("stream 1: cut: the server closed the connection");
  boost::json::value v = boost::json::parse(summaryJson(r));
  EXPECT_EQ(v.at("local").at("download_messages").as_int64(), 2);
  EXPECT_EQ(v.at("local").at("cut_messages").as_int64(), 1);
  EXPECT_EQ(v.at("at_end").at("download_bytes").as_int64(), 4194404);
  EXPECT_EQ(v.at("at_end").at("seconds").to_number<double>(), 2);
  EXPECT_EQ(v.at("server").at("threads").as_int64(), 2);
  // The client's counts at the stop against the server's in the stop's answer.
  EXPECT_EQ(v.at("difference").at("download_bytes").as_int64(), 100);
  // Both sides count 262,144 upload bytes at the stop, so the difference is a plain 0 and not
  // null, which is kept for the case without a server answer.
  EXPECT_EQ(v.at("difference").at("upload_bytes").as_int64(), 0);
  EXPECT_EQ(v.at("events").at(0).at("type").as_string(), "stopped");
  EXPECT_EQ(v.at("problems").at(0).as_string(), "stream 1: cut: the server closed the connection");

  std::string text = summaryText(r);
  EXPECT_NE(text.find("problem: stream 1: cut"), std::string::npos);
  // The row reads client, server, signed difference and rate. The run has no intervals, so the
  // 16.00 is the server's own average.
  EXPECT_NE(text.find("  Download           4,194,404          4,194,304             +100            16.00\n"),
            std::string::npos)
      << text;
  // These bytes are the local total less the count at the stop: 8,388,608 - 4,194,404 = 4,194,204.
  // They are told apart from the difference to the server, which remains 100.
  EXPECT_NE(text.find("After the stop: 4,194,204 download bytes more (the messages under way); 1 cut short by "
                      "the stop\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stopped"), std::string::npos);
  // The note about others must be absent until the flag below is set, since a run of one's own
  // would be misdescribed by it.
  EXPECT_EQ(text.find("Others took part"), std::string::npos);
  r.shared = true;  // a joiner's bytes are in the server's counts
  EXPECT_NE(summaryText(r).find("\nOthers took part in this session: the server's counts hold their bytes too\n"),
            std::string::npos);
  EXPECT_TRUE(boost::json::parse(summaryJson(r)).at("shared").as_bool());
  // Without the server's answer there is nothing to subtract from, so the difference becomes null
  // along with the server's record, not the client's full count.
  r.server.reset();
  v = boost::json::parse(summaryJson(r));
  EXPECT_TRUE(v.at("server").is_null());
  EXPECT_TRUE(v.at("difference").is_null());
}

// With --join the server's figures are the whole session's (every
// participant, since its start): they stand beside the client's own and
// nothing is subtracted from them.
TEST(Report, AJoinedRunReportsItsOwnBytesBesideTheSessionTotals) {
  RunReport r;
  r.id = "abc";
  r.threads = 4;
  r.dir = "both";
  // This flag alone makes the report treat the server's figures as session totals; the server's
  // record has the same form as in the test before.
  r.joined = true;
  r.end_seconds = 2;
  r.at_end = Totals{1'000'000'000, 238, 200'000'000, 762};
  r.local = r.at_end;
  r.cut_messages = 4;  // its own streams, closed at its end
  Snapshot s;
  // The session goes on after this client leaves, so its state is still "running" and its 30 s
  // differ from the client's 2 s.
  s.state = "running";
  s.threads = 4;
  s.elapsed_seconds = 30;
  s.download_bytes = 6'064'761'088;
  s.upload_bytes = 1'200'000'000;
  s.average_download_mbps = 1617.27;
  r.server = s;
  boost::json::value v = boost::json::parse(summaryJson(r));
  EXPECT_TRUE(v.at("joined").as_bool());
  // Subtracting would give 1,000,000,000 - 6,064,761,088 = -5,064,761,088, a figure that measures
  // the other participants. It must appear neither here nor in the text below.
  EXPECT_TRUE(v.at("difference").is_null());
  EXPECT_EQ(v.at("at_end").at("download_bytes").as_int64(), 1'000'000'000);
  EXPECT_EQ(v.at("server").at("download_bytes").as_int64(), 6'064'761'088);

  std::string text = summaryText(r);
  EXPECT_NE(text.find("4 threads (the session's), dir both, joined"), std::string::npos) << text;
  // The two durations stand side by side because each count has its own span: 2 s for the client's
  // bytes, 30 s for the session's.
  EXPECT_NE(text.find("At the end, client 2.00 s; session: every participant since its start, 30.00 s, state "
                      "running\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Bytes (session)"), std::string::npos) << text;
  // The row has no difference column: after the session's bytes comes its average rate directly.
  EXPECT_NE(text.find("  Download       1,000,000,000      6,064,761,088         1,617.27\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Difference"), std::string::npos) << text;
  EXPECT_EQ(text.find("-5,064,761,088"), std::string::npos) << text;
  // Joining does not set the shared flag, and the "session" wording already says whose bytes these
  // are.
  EXPECT_EQ(text.find("Others took part"), std::string::npos) << text;
  // The text says "by the end" here, not "by the stop" as for a run of one's own, because leaving
  // does not stop the session.
  EXPECT_NE(text.find("\nDownload messages cut short by the end"), std::string::npos) << text;
}

// The per-second lines of --json-stream and --csv: one object or row per
// line, nothing else on it; an unknown figure is null in JSON and empty in
// CSV.
TEST(Report, StreamingLinesAndCsvRows) {
  struct Case {
    Interval iv;
    const char* json;
    const char* csv;
  };
  // The end of 2.0005 s stays exact in JSON and is rounded to 2.001 in CSV. The latency of 12.345
  // ms is rounded to 12.35 in both.
  Interval full{1, 2.0005, 6'250'000, 1'250'000, 50, 10, 49.5, 9.75, 12.345, std::nullopt};
  // The unknown figures show as null in JSON, but the missing judgement leaves out "limited_by"
  // altogether.
  Interval bare{0, 1, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A rate of 0.0008 survives in JSON and rounds up to 0.001 in CSV. The server's known download
  // of 0 must stay apart from its unknown upload, which is null.
  Interval slow{2.0005, 3.25, 125, 0, 0.0008, 0, 0, std::nullopt, 480.004, std::nullopt};
  // The server's judgement rides along once it has one, a direction only when judged.
  Interval judged{3, 4, 0, 0, 0, 0, 0, 0, std::nullopt,
                  LimitedBy{LimitShares{"client", 0.1, 0.875, 0.025}, std::nullopt}};
  const Case cases[] = {
      {full,
       R"({"event":"interval","start":1,"end":2.0005,"download_bytes":6250000,"upload_bytes":1250000,)"
       R"("download_mbps":50,"upload_mbps":10,"server_download_mbps":49.5,"server_upload_mbps":9.75,)"
       R"("loaded_ms":12.35})",
       "2.001,50.000,10.000,12.35,,"},
      {bare,
       R"({"event":"interval","start":0,"end":1,"download_bytes":0,"upload_bytes":0,"download_mbps":0,)"
       R"("upload_mbps":0,"server_download_mbps":null,"server_upload_mbps":null,"loaded_ms":null})",
       "1.000,0.000,0.000,,,"},
      {slow,
       R"({"event":"interval","start":2.0005,"end":3.25,"download_bytes":125,"upload_bytes":0,)"
       R"("download_mbps":0.0008,"upload_mbps":0,"server_download_mbps":0,"server_upload_mbps":null,)"
       R"("loaded_ms":480})",
       "3.250,0.001,0.000,480.00,,"},
      {judged,
       R"({"event":"interval","start":3,"end":4,"download_bytes":0,"upload_bytes":0,"download_mbps":0,)"
       R"("upload_mbps":0,"server_download_mbps":0,"server_upload_mbps":0,"loaded_ms":null,)"
       R"("limited_by":{"download":{"verdict":"client","link":0.1,"client":0.875,"host":0.025}}})",
       "4.000,0.000,0.000,,,"},
  };
  // The six columns here are the measure for each row: a row without nominal rates still ends in
  // two empty fields, so it keeps its five commas.
  EXPECT_EQ(csvHeader(), "seconds,download_mbps,upload_mbps,loaded_ms,nominal_download_mbps,nominal_upload_mbps\n");
  for (const Case& c : cases) {
    EXPECT_EQ(streamIntervalLine(c.iv), std::string(c.json) + "\n");
    EXPECT_EQ(csvRow(c.iv), std::string(c.csv) + "\n");
  }
  // The link's nominal rate rides along each row, a direction empty when unknown.
  EXPECT_EQ(csvRow(bare, records::Nominal{"port", 100, 100, records::kEthernetGoodputShare}),
            "1.000,0.000,0.000,,100.000,100.000\n");
  // The Wi-Fi link has a rate for the download alone, so the row ends with a comma and an empty
  // upload field.
  EXPECT_EQ(csvRow(full, records::Nominal{"wifi_phy", 866.7, std::nullopt, records::kWifiGoodputShare}),
            "2.001,50.000,10.000,12.35,866.700,\n");

  RunReport r;
  r.url = "http://h:1";
  r.id = "abc";
  r.threads = 2;
  r.dir = "dl";
  r.seconds = 5;
  // The run already holds an interval, to show that the start line carries just the settings and
  // the idle latency.
  r.intervals = {full};
  r.responsiveness.idle_ms = 0.4321;
  r.responsiveness.idle_samples = 20;
  // The link is null as long as the host has given no record. The idle latency of 0.4321 ms is
  // rounded to 0.43.
  EXPECT_EQ(streamStartLine(r),
            R"({"event":"start","url":"http://h:1","id":"abc","threads":2,"dir":"dl","joined":false,"seconds":5,)"
            R"("idle_ms":0.43,"idle_samples":20,"link":null})"
            "\n");
  // With the host's view of the link at the start, that record.
  r.link.start = fixture::unknownLink();
  const std::string start = streamStartLine(r);
  const std::string want =
      R"(,"link":{"client_ip":"127.0.0.1","server_ip":"127.0.0.1","server_interface":"lo","mac":"",)"
      R"("interface":"","port":"","port_kind":"","speed_mbps":null,"duplex":"","wifi":null,)"
      R"x("reason":"the client is this host (127.0.0.1 is a loopback address)","nominal_basis":"",)x"
      R"("nominal_download_mbps":null,"nominal_upload_mbps":null,"goodput_share":0}})"
      "\n";
  // The comparison begins at the link, as the members before it were checked above. It runs to the
  // newline, so the link must be the last member.
  EXPECT_EQ(start.substr(start.find(R"(,"link":)")), want);
  // The end is the --json summary with the event first.
  const std::string summary = summaryJson(r);
  // The summary's opening brace is cut off by substr(1) and replaced by one that begins with the
  // event, so both forms carry the same members.
  EXPECT_EQ(streamEndLine(r), R"({"event":"end",)" + summary.substr(1));
  // The summary's one newline is its last character, which lets it stand as a single line in the
  // stream.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 1);
}

// The responsiveness object carries exactly the members other tooling
// reads, rounded (ms to 0.01, RPM whole), null while unknown; the text
// summary says the same.
TEST(Report, ResponsivenessInJsonAndText) {
  RunReport r;
  r.id = "abc";
  // The reference writes straight into the report, so the values set through it are the ones both
  // summaries print.
  Responsiveness& x = r.responsiveness;
  // The numbers are chosen to round: 0.125 to 0.13, 470.004 to 470 and 127.6 RPM to 128. They also
  // agree with each other, as 470.004 - 0.125 is the increase of 469.879.
  x.idle_ms = 0.125;
  x.loaded_median_ms = 470.004;
  x.loaded_p90_ms = 498.7;
  x.loaded_trimmed_mean_ms = 465.55;
  x.increase_ms = 469.879;
  x.rpm = 127.6;
  x.rpm_foreign = 120.2;
  x.rpm_self = 135.0;
  x.band = "Poor";
  x.idle_samples = 20;
  x.foreign_samples = 80;
  x.self_samples = 12;
  r.probes_failed = 2;
  const std::string json = summaryJson(r);
  // The last of the three closing braces would end the whole summary. The check below drops it,
  // because the link's members come next.
  const std::string expected =
      R"("responsiveness":{"idle_ms":0.13,"loaded_ms":{"median":470,"p90":498.7,"trimmed_mean":465.55},)"
      R"("increase_ms":469.88,"rpm":128,"rpm_foreign":120,"rpm_self":135,"band":"Poor",)"
      R"("samples":{"idle":20,"foreign":80,"self":12}}})";
  // The link's members follow it.
  EXPECT_NE(json.find(expected.substr(0, expected.size() - 1) + R"(,"link":)"), std::string::npos) << json;
  const std::string text = summaryText(r);
  EXPECT_NE(text.find("Responsiveness: 128 RPM, Poor (foreign 120, self 135)\n"
                      "  Latency idle 0.13 ms; loaded median 470.00 ms, p90 498.70 ms, trimmed mean 465.55 ms; "
                      "increase +469.88 ms\n"
                      "  Samples: 20 idle, 80 foreign, 12 self; 2 probes failed\n"),
            std::string::npos)
      << text;

  // Clearing the figures must not make the object disappear: readers of the JSON find the same
  // keys, now null, and sample counts of 0.
  r.responsiveness = Responsiveness{};
  r.probes_failed = 0;
  boost::json::value v = boost::json::parse(summaryJson(r));
  const auto& none = v.at("responsiveness");
  // at() throws on a missing key, so this also proves that each key is still written while its
  // value is unknown.
  for (const char* key : {"idle_ms", "increase_ms", "rpm", "rpm_foreign", "rpm_self", "band"})
    EXPECT_TRUE(none.at(key).is_null()) << key;
  EXPECT_TRUE(none.at("loaded_ms").at("median").is_null());
  EXPECT_EQ(none.at("samples").at("foreign").as_int64(), 0);
  // Unknown latencies print as "-", and the increase is dropped, as is the part about failed
  // probes now that their count is 0.
  EXPECT_NE(summaryText(r).find("Responsiveness: unknown, no latency under load was measured\n"
                                "  Latency idle -; loaded median -, p90 -, trimmed mean -\n"
                                "  Samples: 0 idle, 0 foreign, 0 self\n"),
            std::string::npos)
      << summaryText(r);
}

}  // namespace
}  // namespace zandrel::load
