// The host's records, byte for byte as it answers them (each answer is the
// JSON and a line feed), for the shared fixtures: key order, number forms
// and every omission rule pinned in tests/common/golden.
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "duplex/records.h"
#include "duplex/series.h"
#include "support/golden.h"
#include "support/records_fixture.h"

namespace zandrel::duplex {
namespace {

template <typename T>
std::string answer(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  EXPECT_TRUE(w.ok());
  return w.take() + "\n";
}

TEST(RecordsGolden, EachRecordAsTheHostWritesIt) {
  testing::expectGolden("session.json", answer(fixture::session()));
  testing::expectGolden("event.json", answer(fixture::events().front()));
  testing::expectGolden("limited_by.json", answer(fixture::limitedBy()));
  testing::expectGolden("snapshot.json", answer(fixture::fullSnapshot()));
  testing::expectGolden("snapshot_idle.json", answer(fixture::idleSnapshot()));
  testing::expectGolden("series.json", answer(fixture::series()));
  testing::expectGolden("link.json", answer(fixture::wifiLink()));
  testing::expectGolden("link_unknown.json", answer(fixture::unknownLink()));
}

}  // namespace
}  // namespace zandrel::duplex
