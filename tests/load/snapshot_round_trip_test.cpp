// The status record as the server writes it (duplex::writeJson) read back by
// the client's parser (load::parseSnapshot): both are made from the record's
// member list, and this ties the two ends of it together.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "duplex/records.h"
#include "load/records.h"
#include "support/records_fixture.h"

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

TEST(SnapshotRoundTrip, EveryMemberArrives) {
  const duplex::Snapshot sent = fixture::fullSnapshot();
  const std::string text = written(sent);
  const auto got = parseSnapshot(text);
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(*got, sent) << text;

  // The server writes every member of the list, and nothing else.
  std::vector<std::string> listed;
  records::forEachMember<duplex::Snapshot>([&listed](const auto& m) { listed.emplace_back(m.key); });
  std::vector<std::string> keys;
  const json::value parsed = json::parse(text);
  for (const auto& member : parsed.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, listed) << text;
}

TEST(SnapshotRoundTrip, TheSessionArrives) {
  const auto got = parseSession(R"({"id":"0123456789abcdef01234567","threads":17})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fixture::session());
  EXPECT_FALSE(parseSession(R"({"threads":17})"));  // no id
}

// A limit judgement without its verdict is none, and a limited_by with
// neither direction is left out.
TEST(SnapshotRoundTrip, JudgementsWithoutAVerdictAreDropped) {
  const auto got = parseSnapshot(
      R"({"state":"running","limited_by":{"download":{"link":1},"upload":{"verdict":"host","host":0.5}}})");
  ASSERT_TRUE(got && got->limited_by);
  EXPECT_FALSE(got->limited_by->download);
  EXPECT_EQ(got->limited_by->upload, (records::LimitShares{"host", 0, 0, 0.5}));
  EXPECT_FALSE(parseSnapshot(R"({"state":"running","limited_by":{"download":{"link":1}}})")->limited_by);
}

// An idle server's record: no id, events written as null, no RTTs. The
// client keeps its defaults for what is absent.
TEST(SnapshotRoundTrip, TheIdleRecordLeavesTheClientsDefaults) {
  const std::string text = written(fixture::idleSnapshot());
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
  ASSERT_EQ(text.find("limited_by"), std::string::npos) << text;
  EXPECT_EQ(got->download_bytes, 0);
  EXPECT_EQ(got->average_upload_mbps, 0);
}

}  // namespace
}  // namespace zandrel::load
