/*
 * Pins the exact text of times, ids and JSON records against literal strings, so a change in key
 * order, number form or an omission rule fails here. Instants are built from fixed wall times, and
 * the byte source of an id can be replaced by a lambda, which makes both the random path and its
 * fallback repeatable. Expectations that depend on local time hold a ScopedTZ for just the block
 * that needs it.
 */
#include "duplex/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "duplex/records_tz.h"

namespace zandrel::duplex {
namespace {

using testing::ScopedTZ;

constexpr std::int64_t kSec = 1'000'000'000;

// The product must fit 64 bits: 1700000000 s becomes 1.7e18 ns, below the limit of about 9.2e18.
Instant wall(std::int64_t secs, std::int64_t nanos = 0) {
  return Instant::at(secs * kSec + nanos, 1);
}

template <typename T>
std::string json(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  EXPECT_TRUE(w.ok());
  return w.str();
}

// A fraction loses its trailing zeros, and a zero one its point too: 500000000 ns gives .5, 1000
// ns gives .000001. One nanosecond before the epoch must round down to second -1 with 999999999 ns
// left over. New York appears twice because its offset changes between summer and winter.
TEST(FormatTime, ZonesAndFractions) {
  struct Case {
    const char* tz;
    Instant t;
    const char* want;
  } cases[] = {
      {"UTC", wall(1700000000), "2023-11-14T22:13:20Z"},
      {"UTC", wall(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {"UTC", wall(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {"UTC", wall(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
      {"UTC", wall(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {"UTC", Instant::at(-1, 1), "1969-12-31T23:59:59.999999999Z"},
      {"Asia/Shanghai", wall(1700000000), "2023-11-15T06:13:20+08:00"},
      {"Asia/Shanghai", wall(1700000000, 250000000), "2023-11-15T06:13:20.25+08:00"},
      {"America/St_Johns", wall(1700000000), "2023-11-14T18:43:20-03:30"},
      {"America/New_York", wall(1688212800), "2023-07-01T08:00:00-04:00"},
      {"America/New_York", wall(1700000000), "2023-11-14T17:13:20-05:00"},
      {"Europe/London", wall(1700000000), "2023-11-14T22:13:20Z"},  // a named zone at +00:00
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatTime(c.t), c.want) << c.tz << " " << c.t.wall_ns;
  }
}

TEST(RandomID, TwentyFourLowercaseHexDigits) {
  std::string a = randomID(wall(1700000000));
  std::string b = randomID();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 24u) << id;
    for (char c : id) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << id;
  }
  EXPECT_NE(a, b);
}

TEST(RandomID, WritesEachByteHighHalfFirst) {
  auto fill = [](unsigned char* buf, std::size_t len) {
    // Values below 0x10 need their leading zero, 0x01 beside 0x10 shows swapped halves, and bytes
    // from 0x80 up would expose sign extension.
    const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff,
                                   0x10, 0x0f, 0xc3, 0x3c, 0x99, 0xe0};
    // Any length but 12 reports failure, so the fallback id would come back and the comparison
    // fail.
    if (len != sizeof bytes) return false;
    std::memcpy(buf, bytes, len);
    return true;
  };
  EXPECT_EQ(randomID(wall(1700000000), fill), "00017f80abff100fc33c99e0");
}

// The fallback is the hex of the characters 143005.123456: 13 characters make 26 digits, two more
// than a random id has.
TEST(RandomID, FallsBackToLocalTimeOfDayWhenTheSourceFails) {
  auto failing = [](unsigned char*, std::size_t) { return false; };
  // 14:30:05.123456789 UTC on 2023-11-14; microseconds are truncated.
  const Instant t = wall(1699972205, 123456789);
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(randomID(t, failing), "3134333030352e313233343536");
    EXPECT_EQ(timeOfDayID(t), "3134333030352e313233343536");
  }
  {
    ScopedTZ tz("Asia/Shanghai");  // 22:30:05.123456 local
    EXPECT_EQ(timeOfDayID(t), "3232333030352e313233343536");
  }
  {
    ScopedTZ tz("UTC");  // midnight with no fraction still has six digits
    EXPECT_EQ(timeOfDayID(wall(1699920000)), "3030303030302e303030303030");
  }
}

TEST(RecordsJson, Session) {
  EXPECT_EQ(json(Session{"0123456789abcdef01234567", 8}),
            R"({"id":"0123456789abcdef01234567","threads":8})");
}

// Zero figures drop their keys; very small and very large ones take exponent form.
TEST(RecordsJson, EventOmitsZeroFields) {
  struct Case {
    Event e;
    const char* want;
  } cases[] = {
      {{"started", "2023-11-14T22:13:20Z", 0, 0, 0},
       R"({"type":"started","at":"2023-11-14T22:13:20Z"})"},
      {{"resumed", "T", 1500, 134.217728, 0},
       R"({"type":"resumed","at":"T","outage_ms":1500,"download_mbps":134.217728})"},
      {{"stalled", "T", 0, 0, 2.5}, R"({"type":"stalled","at":"T","upload_mbps":2.5})"},
      {{"flow_resumed", "T", 5001, 1e-7, 1e21},
       R"({"type":"flow_resumed","at":"T","outage_ms":5001,"download_mbps":1e-7,"upload_mbps":1e+21})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.e), c.want);
}

// Unlike an event, a snapshot writes its zero figures; the unset id is left out, and events
// without entries are null, not an empty array.
TEST(RecordsJson, IdleSnapshotHasNullEventsAndNoEmptyTexts) {
  Snapshot s;
  s.state = "idle";
  EXPECT_EQ(json(s), R"({"state":"idle","threads":0,"active_streams":0,"elapsed_seconds":0,)"
                     R"("download_bytes":0,"upload_bytes":0,"download_mbps":0,"upload_mbps":0,)"
                     R"("last_download_mbps":0,"last_upload_mbps":0,"peak_download_mbps":0,)"
                     R"("peak_upload_mbps":0,"average_download_mbps":0,"average_upload_mbps":0,)"
                     R"("events":null})");
}

// A record with every member set, byte for byte: RecordsGolden, with the
// shared fixture.

}  // namespace
}  // namespace zandrel::duplex
