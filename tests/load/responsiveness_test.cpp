// The aggregation of latency samples into the responsiveness figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "load/responsiveness.h"

namespace zandrel::load {
namespace {

std::vector<double> oneTo(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);  // descending: the order must not matter
  return v;
}

TEST(Responsiveness, TrimmedMeanKeepsTheLowestNinetyFivePercent) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> mean;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "no samples"},
      {{7}, 7, "one sample stays"},
      {oneTo(19), 10, "below 20 samples none is dropped"},
      {oneTo(20), 10, "20 samples: the highest goes"},
      // Keeping the lowest 5 % instead would give 3 here.
      {oneTo(100), 48, "100 samples: 1..95 stay"},
      {oneTo(39), 19.5, "39 samples: one goes (5 % rounded down)"},
      {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 2000}, 10,
       "one timed-out probe among 20 does not move the figure"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmedMean(c.samples), c.mean) << c.why;
}

TEST(Responsiveness, MedianAndNinetiethPercentile) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> median, p90;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{4}, 4, 4},
      {{9, 1}, 5, 9},
      {{3, 1, 2}, 2, 3},
      {oneTo(10), 5.5, 9},
      {oneTo(11), 6, 10},
      {oneTo(100), 50.5, 90},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(median(c.samples), c.median) << c.samples.size() << " samples";
    EXPECT_EQ(percentile90(c.samples), c.p90) << c.samples.size() << " samples";
  }
}

TEST(Responsiveness, RpmAndItsBands) {
  struct Case {
    double latency_ms;
    double rpm;
    const char* band;
  };
  const std::vector<Case> cases = {
      {470, 60000.0 / 470, "Poor"},  // a 500 ms queue
      {200.001, 60000.0 / 200.001, "Poor"},
      {200, 300, "Fair"},  // the edges belong to the better band's lower end
      {60, 1000, "Good"},
      {12, 5000, "Good"},
      {10, 6000, "Good"},
      {9.999, 60000.0 / 9.999, "Excellent"},
      {0, 6e7, "Excellent"},  // below 1 µs counts as 1 µs
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rpmOf(c.latency_ms), c.rpm) << c.latency_ms;
    EXPECT_EQ(bandOf(rpmOf(c.latency_ms)), c.band) << c.latency_ms;
  }
  EXPECT_EQ(bandOf(299.999), "Poor");
  EXPECT_EQ(bandOf(999.999), "Fair");
  EXPECT_EQ(bandOf(6000.001), "Excellent");
}

TEST(Responsiveness, SummaryOfARun) {
  ResponsivenessSamples s;
  for (double ms : {1.0, 2.0, 3.0}) s.idle.add(ProbeTimes{ms, ms});
  // 20 loaded probes: TCP 100 ms and HTTP 140 ms, one of them timed out
  // at 2 s in both phases; the trimmed means drop it.
  for (int i = 0; i < 19; ++i) s.loaded.add(ProbeTimes{100, 140});
  s.loaded.add(ProbeTimes{2000, 2000});
  for (double ms : {50.0, 70.0, 60.0}) s.self.add(ms);

  const Responsiveness r = summarize(s);
  EXPECT_EQ(r.idle_ms, 2);
  EXPECT_EQ(r.loaded_median_ms, 120);
  EXPECT_EQ(r.loaded_p90_ms, 120);
  EXPECT_EQ(r.loaded_trimmed_mean_ms, 120);
  EXPECT_EQ(r.increase_ms, 118);
  EXPECT_DOUBLE_EQ(*r.rpm_foreign, 60000.0 / 120);
  EXPECT_DOUBLE_EQ(*r.rpm_self, 60000.0 / 60);
  EXPECT_DOUBLE_EQ(*r.rpm, (500.0 + 1000.0) / 2);
  EXPECT_EQ(r.band, "Fair");
  EXPECT_EQ(r.idle_samples, 3u);
  EXPECT_EQ(r.foreign_samples, 20u);
  EXPECT_EQ(r.self_samples, 3u);
}

TEST(Responsiveness, SummaryWithMissingParts) {
  ResponsivenessSamples only_self;
  only_self.self.add(20);
  Responsiveness r = summarize(only_self);
  EXPECT_FALSE(r.idle_ms);
  EXPECT_FALSE(r.loaded_median_ms);
  EXPECT_FALSE(r.increase_ms);
  EXPECT_FALSE(r.rpm_foreign);
  EXPECT_EQ(r.rpm, 3000);  // the self figure alone
  EXPECT_EQ(r.band, "Good");

  ResponsivenessSamples only_foreign;
  only_foreign.loaded.add(ProbeTimes{400, 600});
  r = summarize(only_foreign);
  EXPECT_EQ(r.rpm, 120);
  EXPECT_EQ(r.band, "Poor");
  EXPECT_FALSE(r.increase_ms);  // no idle baseline

  r = summarize(ResponsivenessSamples{});
  EXPECT_FALSE(r.rpm);
  EXPECT_EQ(r.band, "");
  EXPECT_EQ(r.foreign_samples, 0u);
}

// A run of any length keeps at most the capacity, spread evenly over it.
TEST(Responsiveness, BoundedSamplesThinOutEvenly) {
  BoundedSamples<int> b(8);
  for (int i = 0; i < 7; ++i) b.add(i);
  EXPECT_EQ(b.kept(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  b.add(7);  // full: every other goes
  EXPECT_EQ(b.kept(), (std::vector<int>{0, 2, 4, 6}));
  for (int i = 8; i < 16; ++i) b.add(i);  // every second new one is kept
  EXPECT_EQ(b.kept(), (std::vector<int>{0, 4, 8, 12}));
  for (int i = 16; i < 1000; ++i) b.add(i);
  EXPECT_EQ(b.seen(), 1000u);
  EXPECT_LT(b.kept().size(), 8u);
  const std::vector<int>& k = b.kept();
  for (std::size_t i = 1; i < k.size(); ++i) EXPECT_EQ(k[i] - k[i - 1], k[1] - k[0]);  // even spacing
  EXPECT_GE(k.back() + (k[1] - k[0]), 1000);  // reaches the end of the run
}

}  // namespace
}  // namespace zandrel::load
