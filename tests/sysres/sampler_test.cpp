/*
 * Checks how a Sampler turns successive CPU and memory readings into one Snapshot, and how that
 * Snapshot looks as JSON. The Sampler remembers the counters of earlier readings, so the order of
 * calls matters: a first reading sets the baseline, and a later one gives the share of time spent
 * busy since then. Memory figures come from the current reading alone. Most tests feed short texts
 * through sample(); the Read tests go through files, and the last test shares one Sampler between
 * threads.
 */
#include "sysres/sampler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::sysres {
namespace {

const std::string kData = ZANDREL_TEST_DATA;
// A path that is expected not to exist, for the cases where a file cannot be opened.
const std::string kMissing = "/nonexistent/zandrel-test/missing";

// Each call builds its own streams, so threads calling this share nothing but the Sampler. Without
// `mem` the memory text is empty and its figures are 0.
Snapshot sample(Sampler& s, const std::string& stat, const std::string& mem = "") {
  std::istringstream a(stat), b(mem);
  return s.Sample(a, b);
}

std::vector<std::string> names(const Snapshot& snap) {
  std::vector<std::string> out;
  for (const auto& c : snap.CPUCorePercent) out.push_back(c.Name);
  return out;
}

std::string json(const Snapshot& snap) {
  JsonWriter w;
  writeJson(w, snap);
  return w.str();
}

// With no earlier reading there is nothing to measure against, so the CPU shares are 0 although
// the counters are not. Memory is complete at once: 1000000 - 250000 = 750000 used, or 75 percent.
TEST(Sampler, FirstReadingHasZeroSharesAndFullMemory) {
  Sampler s;
  Snapshot snap = sample(s, "cpu 1000 0 0 600 0\ncpu0 500 0 0 300 0\ncpu1 500 0 0 300 0\n",
                         "MemTotal: 1000000 kB\nMemAvailable: 250000 kB\n");
  EXPECT_EQ(json(snap),
            R"({"cpu_percent":0,"cpu_core_percent":[{"name":"cpu0","percent":0},)"
            R"({"name":"cpu1","percent":0}],"mem_total_kb":1000000,"mem_available_kb":250000,)"
            R"("mem_used_kb":750000,"mem_used_percent":75})");
}

TEST(Sampler, SharesSincePreviousReading) {
  Sampler s;
  sample(s, "cpu 400 0 0 600 0\ncpu0 400 0 0 300 0\n");  // total 1000, idle 600
  // The aggregate is now total 1200, idle 700: 200 elapsed, 100 of it idle, so 50. For cpu0 the
  // total goes from 700 to 800 and idle from 300 to 325, so 75 of 100 were busy.
  Snapshot snap = sample(s, "cpu 400 0 0 700 0 0 0 100\ncpu0 475 0 0 325 0\n");
  EXPECT_EQ(snap.CPUPercent, 50);
  ASSERT_EQ(snap.CPUCorePercent.size(), 1u);
  EXPECT_EQ(snap.CPUCorePercent[0].Percent, 75);
}

TEST(Sampler, CapturedTwentyFourCoreHost) {
  Sampler s;
  std::ifstream t0(kData + "/stat_24cores_t0.txt"), t1(kData + "/stat_24cores_t1.txt");
  std::ifstream mem(kData + "/meminfo_no_available.txt");
  std::istringstream none;
  ASSERT_TRUE(t0.is_open() && t1.is_open() && mem.is_open());
  // Only sets the CPU baseline; the memory stream is empty because this snapshot is not looked at.
  s.Sample(t0, none);
  Snapshot snap = s.Sample(t1, mem);
  EXPECT_EQ(snap.CPUPercent, 46);
  ASSERT_EQ(snap.CPUCorePercent.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(snap.CPUCorePercent[i].Name, "cpu" + std::to_string(i));  // cpu10 after cpu9
    EXPECT_EQ(snap.CPUCorePercent[i].Percent, 4.0 * static_cast<double>(i)) << i;
  }
  EXPECT_EQ(snap.MemTotalKB, 124916u);
  // The capture lacks MemAvailable, so this is its free, buffers and cached added up. Used is
  // 124916 - 66840 = 58076, or 46.49 percent, rounded to 46.5.
  EXPECT_EQ(snap.MemAvailableKB, 66840u);
  EXPECT_EQ(snap.MemUsedKB, 58076u);
  EXPECT_EQ(snap.MemUsedPercent, 46.5);
}

// Cores are sorted by number, since sorting by text would put cpu10 before cpu2.
TEST(Sampler, CoresOrderedByNumberAndNullWithoutCores) {
  Sampler s;
  EXPECT_EQ(names(sample(s, "cpu 1 1 1 1 1\ncpu2 1 1 1 1 1\ncpu10 1 1 1 1 1\ncpu1 1 1 1 1 1\n")),
            (std::vector<std::string>{"cpu1", "cpu2", "cpu10"}));
  // The earlier cores are still remembered but must not be listed, and an empty list is written as
  // null, not as [].
  Snapshot bare = sample(s, "cpu 2 2 2 2 2\n");
  EXPECT_TRUE(bare.CPUCorePercent.empty());
  EXPECT_NE(json(bare).find(R"("cpu_core_percent":null)"), std::string::npos) << json(bare);
}

TEST(Sampler, MemoryEdges) {
  Sampler s;
  Snapshot over = sample(s, "", "MemTotal: 100 kB\nMemAvailable: 250 kB\n");
  EXPECT_EQ(over.MemAvailableKB, 100u);
  EXPECT_EQ(over.MemUsedKB, 0u);
  EXPECT_EQ(over.MemUsedPercent, 0);
  // A total of 0 must give 0 percent instead of a division by zero.
  Snapshot empty = sample(s, "", "");
  EXPECT_EQ(json(empty), R"({"cpu_percent":0,"cpu_core_percent":null,"mem_total_kb":0,)"
                         R"("mem_available_kb":0,"mem_used_kb":0,"mem_used_percent":0})");
}

TEST(Sampler, CoreOfflineKeepsItsCountersAndNewCoreStartsAtZero) {
  Sampler s;
  sample(s, "cpu 0 0 0 0 0\ncpu0 100 0 0 100 0\ncpu1 100 0 0 100 0\n");
  Snapshot gone = sample(s, "cpu 0 0 0 0 0\ncpu0 150 0 0 150 0\n");
  EXPECT_EQ(names(gone), (std::vector<std::string>{"cpu0"}));
  // cpu1 missed a reading, so it is compared with total 200, idle 100. Now it has 300 and 120: 100
  // elapsed, 20 idle, so 80. Measured from zero, cpu2 would show 100; having no earlier counters,
  // it gives 0.
  Snapshot back = sample(s,
                         "cpu 0 0 0 0 0\ncpu0 200 0 0 200 0\ncpu1 180 0 0 120 0\n"
                         "cpu2 500 0 0 0 0\n");
  ASSERT_EQ(names(back), (std::vector<std::string>{"cpu0", "cpu1", "cpu2"}));
  EXPECT_EQ(back.CPUCorePercent[1].Percent, 80);  // against its counters from two readings ago
  EXPECT_EQ(back.CPUCorePercent[2].Percent, 0);   // first seen now
}

TEST(Sampler, BackwardsCountersGiveZeroAndAreStored) {
  Sampler s;
  sample(s, "cpu 400 0 0 600 0\n");
  // The lower counters give 0 but still become the new baseline. The next reading then has 100
  // elapsed and 50 idle; against the first reading it would again run backwards and give 0.
  EXPECT_EQ(sample(s, "cpu 200 0 0 300 0\n").CPUPercent, 0);
  EXPECT_EQ(sample(s, "cpu 250 0 0 350 0\n").CPUPercent, 50);  // measured from the reset
}

TEST(Sampler, NoAggregateLineStoresZero) {
  Sampler s;
  sample(s, "cpu 1000 0 0 600 0\n");
  // The missing line is stored as zero counters instead of keeping the old ones. The next reading
  // is total 2000, idle 500, so 1500 of 2000 were busy: 75. Against the first reading idle would
  // have run backwards.
  EXPECT_EQ(sample(s, "cpu0 1 1 1 1 1\n").CPUPercent, 0);
  EXPECT_EQ(sample(s, "cpu 1500 0 0 500 0\n").CPUPercent, 75);  // the average since boot
}

TEST(SamplerRead, MissingStatGivesZeroAndLeavesTheSamplerAlone) {
  Sampler s;
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  std::string stat =
      (std::filesystem::temp_directory_path() / ("zandrel_sysres_stat_" + std::to_string(getpid())))
          .string();
  // The temporary stream is closed at the end of the statement, so the full text is on disk before
  // the next Read.
  auto write_stat = [&](const char* text) { std::ofstream(stat, std::ios::trunc) << text; };
  write_stat("cpu 400 0 0 600 0\ncpu0 400 0 0 600 0\n");
  s.Read(stat, kMissing);

  Snapshot missing = s.Read(kMissing, kData + "/meminfo_no_available.txt");
  // The memory file is readable here, yet its figures are zero too: a missing stat file empties
  // the whole snapshot.
  EXPECT_EQ(json(missing), json(Snapshot{}));

  // Against the first reading the aggregate has 200 elapsed and 100 idle, cpu0 200 and 50. Had the
  // failed Read stored zeros, the shares would be 41.7 and 45.8.
  write_stat("cpu 500 0 0 700 0\ncpu0 550 0 0 650 0\n");
  Snapshot next = s.Read(stat, kMissing);  // measured against the first reading
  EXPECT_EQ(next.CPUPercent, 50);
  ASSERT_EQ(next.CPUCorePercent.size(), 1u);
  EXPECT_EQ(next.CPUCorePercent[0].Percent, 75);
  EXPECT_EQ(next.MemTotalKB, 0u);  // memory file missing: zeros
  std::remove(stat.c_str());
}

// Uses the host's own files, so it checks only bounds, not exact figures. The two readings follow
// each other closely and the second share may be anything from 0 to 100.
TEST(SamplerRead, LiveSystem) {
  Sampler s;
  Snapshot first = s.Read();
  Snapshot second = s.Read();
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_FALSE(second.CPUCorePercent.empty());
  EXPECT_GT(second.MemTotalKB, 0u);
  EXPECT_LE(second.MemAvailableKB, second.MemTotalKB);
  EXPECT_GE(second.CPUPercent, 0);
  EXPECT_LE(second.CPUPercent, 100);
}

// Readers race for the lock in any order; stale counters must give 0, never
// a share outside 0..100.
TEST(SamplerConcurrency, SharesStayWithinBounds) {
  Sampler s;
  std::atomic<std::uint64_t> clock{1000};
  std::atomic<int> bad{0};
  auto reader = [&](int seed) {
    for (int i = 0; i < 300; ++i) {
      // fetch_add gives each reading its own value, but another thread may reach the Sampler
      // first, so an older value can arrive after a newer one.
      std::uint64_t t = clock.fetch_add(100 + static_cast<std::uint64_t>(seed));
      // Now and then a reading claims a counter reset.
      if ((i + seed) % 7 == 0) t /= 3;
      // Idle must stay below t, or the unsigned t - idle would wrap. The smallest t is 1000 / 3 =
      // 333, where idle is at most 166 + 49 = 215.
      std::uint64_t idle = t / 2 + static_cast<std::uint64_t>((i * seed) % 50);
      std::string line = " " + std::to_string(t - idle) + " 0 0 " + std::to_string(idle) + " 0\n";
      Snapshot snap = sample(s, "cpu" + line + "cpu0" + line + "cpu1" + line);
      // Written as a negation so that NaN, which fails both comparisons, counts as outside too.
      auto outside = [](double p) { return !(p >= 0 && p <= 100); };
      if (outside(snap.CPUPercent)) ++bad;
      for (const auto& c : snap.CPUCorePercent)
        if (outside(c.Percent)) ++bad;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 1; k <= 4; ++k) threads.emplace_back(reader, k);
  // All threads must have ended before `bad` is read and the locals they refer to go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zandrel::sysres
