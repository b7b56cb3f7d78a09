// The status record as the server writes it (duplex::writeJson) read back by
// the client's parser (load::parseSnapshot): the two share the record's
// definition but not its codec, so this is what ties them together.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <string>
#include <tuple>

#include "common/json_writer.h"
#include "duplex/records.h"
#include "load/records.h"

namespace zandrel::load {
namespace {

namespace json = boost::json;

// Both tests parse the returned string itself, so the parser, the key check and the failure
// messages all see the same bytes.
std::string written(const duplex::Snapshot& s) {
  JsonWriter w;
  duplex::writeJson(w, s);
  return w.take();
}

// Every member set, each to its own value; one event of each type.
duplex::Snapshot everyMember() {
  // The values differ from member to member so that two members swapped by either codec fail the
  // comparison. When a member joins the record, give it a value here that is neither its default
  // nor another member's.
  duplex::Snapshot s;
  s.id = "0123456789abcdef01234567";
  s.state = "interrupted";
  s.threads = 17;
  s.active_streams = 23;
  s.started_at = "2026-09-07T04:22:42.5Z";
  // The times are compared as text, so the fraction and the +02:00 offset have to arrive as
  // written, not normalised to Z.
  s.interrupted_at = "2026-09-07T04:22:50.25+02:00";
  s.elapsed_seconds = 8.75;
  s.download_bytes = 9'007'199'254'740'993;  // 2^53 + 1: no double on the way
  // 2^32 + 15: cut to 32 bits it would arrive as 15.
  s.upload_bytes = 4'294'967'311;
  // The rates, RTTs and shares are sums of powers of two (805.0625 is 805 + 1/16), so they are
  // exact both in binary and in short decimal, and the test can compare doubles with EXPECT_EQ.
  s.download_mbps = 941.5;
  s.upload_mbps = 812.25;
  s.last_download_mbps = 933.125;
  s.last_upload_mbps = 805.0625;
  s.peak_download_mbps = 949.75;
  s.peak_upload_mbps = 830.5;
  s.average_download_mbps = 901.375;
  s.average_upload_mbps = 790.875;
  const char* types[] = {"started", "stopped", "interrupted", "resumed", "stalled", "flow_resumed"};
  int i = 1;
  // With i from 1 to 6 the events run from second 41, outage 107 and rates 10.5 and 20.25 to
  // second 46, outage 607 and rates 63 and 121.5. The seconds are built as "4" plus i, so a tenth
  // event would need another scheme.
  for (const char* type : types) {
    s.events.push_back({type, "2026-09-07T04:22:4" + std::to_string(i) + "Z", 100 * i + 7, 10.5 * i,
                        20.25 * i});
    ++i;
  }
  s.events_dropped = 42;
  s.rtt_download_ms = 31.5;
  s.rtt_upload_ms = 27.25;
  s.rtt_idle_ms = 0.5;
  // Two of the download shares are equal, so only the upload's 0.125 and 0 can show those two
  // swapped.
  s.limited_by = records::LimitedBy{records::LimitShares{"link", 0.875, 0.0625, 0.0625},
                                    records::LimitShares{"unknown", 0.25, 0.125, 0}};
  return s;
}

TEST(SnapshotRoundTrip, EveryMemberTheClientReadsArrives) {
  const duplex::Snapshot sent = everyMember();
  const std::string text = written(sent);
  const auto got = parseSnapshot(text);
  // An assertion, since every check below dereferences the result.
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->id, sent.id);
  EXPECT_EQ(got->state, sent.state);
  EXPECT_EQ(got->threads, sent.threads);
  EXPECT_EQ(got->active_streams, sent.active_streams);
  EXPECT_EQ(got->started_at, sent.started_at);
  EXPECT_EQ(got->interrupted_at, sent.interrupted_at);
  EXPECT_EQ(got->elapsed_seconds, sent.elapsed_seconds);
  EXPECT_EQ(got->download_bytes, sent.download_bytes);
  EXPECT_EQ(got->upload_bytes, sent.upload_bytes);
  EXPECT_EQ(got->download_mbps, sent.download_mbps);
  EXPECT_EQ(got->upload_mbps, sent.upload_mbps);
  EXPECT_EQ(got->last_download_mbps, sent.last_download_mbps);
  EXPECT_EQ(got->last_upload_mbps, sent.last_upload_mbps);
  EXPECT_EQ(got->peak_download_mbps, sent.peak_download_mbps);
  EXPECT_EQ(got->peak_upload_mbps, sent.peak_upload_mbps);
  EXPECT_EQ(got->average_download_mbps, sent.average_download_mbps);
  EXPECT_EQ(got->average_upload_mbps, sent.average_upload_mbps);
  EXPECT_EQ(got->rtt_download_ms, sent.rtt_download_ms);
  EXPECT_EQ(got->rtt_upload_ms, sent.rtt_upload_ms);
  EXPECT_EQ(got->rtt_idle_ms, sent.rtt_idle_ms);
  EXPECT_EQ(got->events_dropped, sent.events_dropped);
  ASSERT_TRUE(got->limited_by) << text;
  // One body checks both directions; the trace names the one that failed.
  for (auto [name, g, w] : {std::tuple{"download", got->limited_by->download, sent.limited_by->download},
                            std::tuple{"upload", got->limited_by->upload, sent.limited_by->upload}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->verdict, w->verdict);
    EXPECT_EQ(g->link, w->link);
    EXPECT_EQ(g->client, w->client);
    EXPECT_EQ(g->host, w->host);
  }
  // The sizes must match before the loop indexes the parsed events by the sent ones' positions.
  ASSERT_EQ(got->events.size(), sent.events.size()) << text;
  for (std::size_t i = 0; i < sent.events.size(); ++i) {
    SCOPED_TRACE(sent.events[i].type);
    EXPECT_EQ(got->events[i].type, sent.events[i].type);
    EXPECT_EQ(got->events[i].at, sent.events[i].at);
    EXPECT_EQ(got->events[i].outage_ms, sent.events[i].outage_ms);
    EXPECT_EQ(got->events[i].download_mbps, sent.events[i].download_mbps);
    EXPECT_EQ(got->events[i].upload_mbps, sent.events[i].upload_mbps);
  }

  // What the server writes and the client leaves unread, named: a member
  // added on the server's side shows up here until the client reads it or
  // it joins this list.
  const std::set<std::string> unread = {};
  // Kept by hand and top-level only: a name here needs its own EXPECT above, and members inside
  // events or limited_by are not covered.
  const std::set<std::string> read = {"id", "state", "threads", "active_streams", "started_at", "interrupted_at",
                                      "elapsed_seconds", "download_bytes", "upload_bytes", "download_mbps",
                                      "upload_mbps", "last_download_mbps", "last_upload_mbps",
                                      "peak_download_mbps", "peak_upload_mbps", "average_download_mbps",
                                      "average_upload_mbps", "events", "events_dropped", "rtt_download_ms",
                                      "rtt_upload_ms", "rtt_idle_ms", "limited_by"};
  std::set<std::string> keys;
  const json::value parsed = json::parse(text);
  for (const auto& member : parsed.as_object()) keys.insert(std::string(member.key()));
  // Equality works both ways: a key the server adds fails, and so does one it drops or renames. A
  // member left out when unset, as limited_by is, appears only because everyMember sets it.
  std::set<std::string> expected = read;
  expected.insert(unread.begin(), unread.end());
  EXPECT_EQ(keys, expected) << text;
}

// An idle server's record: no id, events written as null, no RTTs. The
// client keeps its defaults for what is absent.
TEST(SnapshotRoundTrip, TheIdleRecordLeavesTheClientsDefaults) {
  duplex::Snapshot sent;
  sent.state = "idle";
  const std::string text = written(sent);
  // Pins the null, so that the empty events below show how the parser takes null and not a missing
  // key.
  ASSERT_NE(text.find("\"events\":null"), std::string::npos) << text;
  const auto got = parseSnapshot(text);
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->id, "");
  EXPECT_EQ(got->state, "idle");
  EXPECT_FALSE(got->live());
  EXPECT_TRUE(got->events.empty());
  EXPECT_FALSE(got->rtt_download_ms);
  EXPECT_FALSE(got->rtt_upload_ms);
  EXPECT_FALSE(got->rtt_idle_ms);
  EXPECT_FALSE(got->limited_by);
  // The parsed result alone could not tell an absent key from a null one, so the text is searched
  // too.
  ASSERT_EQ(text.find("limited_by"), std::string::npos) << text;
  EXPECT_EQ(got->download_bytes, 0);
  EXPECT_EQ(got->average_upload_mbps, 0);
}

}  // namespace
}  // namespace zandrel::load
