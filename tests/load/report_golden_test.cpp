// The client's summary of a run, byte for byte in both forms (--json and
// the text), with the shared status record as the server's answer: what it
// echoes of the host's records is pinned in tests/common/golden.
#include <gtest/gtest.h>

#include "load/report.h"
#include "support/golden.h"
#include "support/records_fixture.h"

namespace zandrel::load {
namespace {

// The host's view moved during the run: its signal at the end differs.
LinkView fullLink() {
  records::LinkRecord end = fixture::wifiLink();
  end.wifi->signal_dbm = -60;
  return {fixture::wifiLink(), end, OwnLink{"wlan0", fixture::station(), ""}};
}

RunReport fullRun() {
  return {.url = "http://h:1",
          .id = "0123456789abcdef01234567",
          .threads = 17,
          .dir = "both",
          .seconds = 10,
          .streams_opened = 17,
          .intervals = {Interval{0, 1, 6'250'000, 1'250'000, 50, 10, 49.5, 9.75, 12.345, std::nullopt},
                        Interval{1, 2.0005, 125, 0, 0.0008, 0, 0, std::nullopt, std::nullopt, fixture::limitedBy()}},
          .end_seconds = 2.25,
          .at_end = Totals{9'007'199'254'740'000, 3, 4'294'967'411, 2, 4'294'967'311},
          .local = Totals{9'007'199'254'750'000, 4, 4'294'967'411, 2, 4'294'967'311},
          .cut_messages = 1,
          .server = fixture::fullSnapshot(),
          .problems = {"stream 1: cut: the server closed the connection"},
          .responsiveness = {},
          .link = fullLink()};
}

TEST(ReportGolden, TheSummaryInBothForms) {
  const RunReport r = fullRun();
  testing::expectGolden("summary.json", summaryJson(r));
  testing::expectGolden("summary.txt", summaryText(r));
}

}  // namespace
}  // namespace zandrel::load
