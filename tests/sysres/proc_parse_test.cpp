/*
 * Checks the text parsers for CPU counters and memory figures, from splitting lines and fields up
 * to rounding a percentage. Most tests are tables: each row holds a short text or a pair of
 * readings and the exact result, and a label that is printed when the row fails. The CPU results
 * are pairs of total and idle time, and percentFromDelta turns two such pairs into a share. Two
 * captured files check the same parsers on larger input. Malformed input is expected to give
 * skipped lines or plain values such as 0, not errors.
 */
#include "sysres/proc_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "sysres/line_reader.h"

namespace zandrel::sysres {
namespace {

// The limits at which the parsers saturate or reject a number; used for the expected values below.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

CPUReading cpuOf(const std::string& text) {
  std::istringstream in(text);
  return parseCPU(in);
}

MemoryReading memOf(const std::string& text) {
  std::istringstream in(text);
  return parseMemory(in);
}

// Opens a captured file from the test data folder. EXPECT only records a missing file, so the
// caller goes on with an unopened stream and its own checks fail as well.
std::ifstream fixture(const std::string& name) {
  std::ifstream in(std::string(ZANDREL_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << name;
  return in;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  // The second line holds only "\r" and comes out empty, not skipped. Of the two carriage returns
  // after c just the last goes, and the final line counts without a line feed.
  std::istringstream in("a b\r\n\r\nc\r\r\nlast");
  LineReader lines(in);
  std::vector<std::string> got;
  std::string_view line;
  while (lines.next(line)) got.emplace_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a b", "", "c\r", "last"}));
}

TEST(LineReader, LineLimitCountsTheLineFeed) {
  // The two lengths lie on either side of the limit. An overlong line is not cut short or skipped:
  // reading ends there, which is why "b" is missing from the second row.
  const std::string fits(kMaxLineBytes - 1, 'x');  // with its line feed: exactly the limit
  const std::string over(kMaxLineBytes, 'x');      // one byte over
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;  // lengths of the lines given
  } cases[] = {
      {"a\n" + fits + "\nb\n", {1, fits.size(), 1}},
      {"a\n" + over + "\nb\n", {1}},
      {"a\n" + fits, {1, fits.size()}},  // last line without its line feed
      {"a\n" + over, {1}},
      {over + "\n", {}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    LineReader lines(in);
    std::vector<std::size_t> sizes;
    std::string_view line;
    while (lines.next(line)) sizes.push_back(line.size());
    EXPECT_EQ(sizes, c.sizes) << "text of " << c.text.size() << " bytes";
    // Asking again after the end must not resume behind an overlong line.
    EXPECT_FALSE(lines.next(line)) << "the end is final";
  }
}

TEST(SplitFields, RunsOfWhiteSpace) {
  // Vertical tab, form feed and carriage return separate fields like blanks do, and leading or
  // trailing runs give no empty fields.
  EXPECT_EQ(splitFields(" \tcpu0  1\v2\f3 \r"),
            (std::vector<std::string_view>{"cpu0", "1", "2", "3"}));
  EXPECT_TRUE(splitFields(" \t ").empty());
}

// Expected pairs are {total, idle}. In the first row the ten columns add up to 550, and idle is
// the fourth plus the fifth, 400 + 50 = 450. With only four columns idle is the fourth alone. A
// bad number drops its whole line, while other lines still count.
TEST(ParseCPU, LinesTable) {
  struct Case {
    const char* what;
    std::string text;
    cpuTimes aggregate;
    CoreTimes cores;
  } cases[] = {
      {"idle and iowait, every column summed",
       "cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5\n",
       {550, 450},
       {{"cpu0", {15, 9}}}},
      {"exactly four values: idle is the fourth alone", "cpu 1 2 3 4\n", {10, 4}, {}},
      {"three values: skipped", "cpu 1 2 3\ncpu0 1 2 3\n", {}, {}},
      {"a field such as 12a skips the whole line",
       "cpu 1 2 12a 4 5\ncpu1 1 1 1 1 1\n",
       {},
       {{"cpu1", {5, 2}}}},
      {"signs are not numbers", "cpu -1 2 3 4 5\ncpu0 +1 2 3 4 5\n", {}, {}},
      {"beyond 64 bits: skipped", "cpu 18446744073709551616 0 0 0 0\n", {}, {}},
      {"largest 64-bit value still counts", "cpu 18446744073709551615 0 0 0 0\n", {kMaxU64, 0}, {}},
      {"names that are not cores",
       "cpufreq 1 2 3 4 5\ncpu1a 1 2 3 4 5\ncpu- 1 2 3 4 5\n"
       "intr 1 2 3 4 5\nxcpu 1 2 3 4 5\n",
       {},
       {}},
      {"later lines replace earlier ones",
       "cpu 1 1 1 1 1\ncpu3 1 1 1 1 1\ncpu 2 2 2 2 2\ncpu3 3 3 3 3 3\n",
       {10, 4},
       {{"cpu3", {15, 6}}}},
      {"no aggregate: zero, cores kept", "cpu7 1 2 3 4 5\n", {}, {{"cpu7", {15, 9}}}},
      {"tabs, CRLF and no final line feed",
       "cpu\t1 2\t3 4 5\r\ncpu0 1 1 1 1 1",
       {15, 9},
       {{"cpu0", {5, 2}}}},
      {"empty text", "", {}, {}},
  };
  for (const Case& c : cases) {
    CPUReading got = cpuOf(c.text);
    EXPECT_EQ(got.aggregate, c.aggregate) << c.what;
    EXPECT_EQ(got.cores, c.cores) << c.what;
  }
}

// The middle line exceeds the reader's limit, so the well-formed "cpu 5 5 5 5 5" behind it is
// never seen: the aggregate stays zero and cpu1 is absent, but cpu0 from before is kept.
TEST(ParseCPU, OverlongLineEndsTheParseKeepingEarlierLines) {
  std::string text = "cpu0 1 1 1 1 1\ncpu 1 " + std::string(kMaxLineBytes, '1') +
                     "\ncpu 5 5 5 5 5\ncpu1 1 1 1 1 1\n";
  CPUReading got = cpuOf(text);
  EXPECT_EQ(got.aggregate, cpuTimes{});
  EXPECT_EQ(got.cores, (CoreTimes{{"cpu0", {5, 2}}}));
}

TEST(ParseCPU, CapturedStatWithTwentyFourCores) {
  std::ifstream in = fixture("stat_24cores_t0.txt");
  CPUReading got = parseCPU(in);
  // ASSERT stops the test here on a wrong count, before at("cpu0") below could throw on an empty
  // map.
  ASSERT_EQ(got.cores.size(), 24u);
  // First lines of the capture, summed by hand.
  EXPECT_EQ(got.aggregate, (cpuTimes{12856970ull + 54171 + 4153287 + 164270199 + 1049139 + 536163,
                                     164270199ull + 1049139}));
  EXPECT_EQ(got.cores.at("cpu0"),
            (cpuTimes{439563ull + 1235 + 153500 + 7730217 + 7328 + 5747, 7730217ull + 7328}));
  EXPECT_TRUE(got.cores.count("cpu23"));
}

// MemAvailable wins when it is above 0; otherwise free, buffers and cached are added, as in 100 +
// 20 + 3 = 123. The result is then held to the total. Unlike the CPU parser, a bad number here
// counts as 0, and one beyond 64 bits becomes the largest value.
TEST(ParseMemory, LinesTable) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t total, available;
  } cases[] = {
      {"available as given", "MemTotal: 1000000 kB\nMemAvailable: 250000 kB\n", 1000000, 250000},
      {"no MemAvailable: free + buffers + cached",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\n", 1000, 123},
      {"MemAvailable 0 counts as missing",
       "MemTotal: 1000 kB\nMemAvailable: 0 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\n",
       1000, 123},
      {"available above total is lowered", "MemTotal: 100 kB\nMemAvailable: 250 kB\n", 100, 100},
      {"key without its colon counts; with two colons it does not",
       "MemTotal 1000\nMemAvailable:: 10\nMemFree: 7\n", 1000, 7},
      {"letter case matters", "memtotal: 1000\nMemTotal: 900\nMEMAVAILABLE: 5\n", 900, 0},
      {"later line replaces earlier", "MemTotal: 1\nMemTotal: 500\nMemAvailable: 50\n", 500, 50},
      {"not a number is 0", "MemTotal: 12a kB\nMemAvailable: -5\n", 0, 0},
      {"beyond 64 bits is the largest value",
       "MemTotal: 99999999999999999999999 kB\nMemAvailable: 42 kB\n", kMaxU64, 42},
      {"the fallback sum saturates",
       "MemTotal: 99999999999999999999999\nMemFree: 18446744073709551615\nBuffers: 9\n", kMaxU64,
       kMaxU64},
      {"single field lines and no unit", "MemTotal:\nMemTotal: 64\nMemFree: 8\n", 64, 8},
      {"empty text", "", 0, 0},
  };
  for (const Case& c : cases) {
    MemoryReading got = memOf(c.text);
    EXPECT_EQ(got.total_kb, c.total) << c.what;
    EXPECT_EQ(got.available_kb, c.available) << c.what;
  }
}

TEST(ParseMemory, CapturedMeminfoWithoutMemAvailable) {
  std::ifstream in = fixture("meminfo_no_available.txt");
  MemoryReading got = parseMemory(in);
  EXPECT_EQ(got.total_kb, 124916u);
  // The capture has no MemAvailable line, so this is the fallback sum of free, buffers and cached:
  // 66840.
  EXPECT_EQ(got.available_kb, 41232u + 5128 + 20480);
}

// The two functions differ on purpose in strictness: "cpu-1" and "cpu+3" are not core names, yet
// coreIndex still reads the signed number. Text that is no number gives 0, and numbers beyond 64
// bits stop at the nearest limit.
TEST(CoreNames, IsCoreNameAndIndex) {
  struct Case {
    std::string name;
    bool core;
    std::int64_t index;
  } cases[] = {
      {"cpu0", true, 0},
      {"cpu7", true, 7},
      {"cpu12", true, 12},
      {"cpu007", true, 7},
      {"cpu", false, 0},
      {"cpu1a", false, 0},
      {"cpufreq", false, 0},
      {"cpu-1", false, -1},
      {"cpu+3", false, 3},
      {"CPU1", false, 0},
      {"xcpu1", false, 0},
      {"", false, 0},
      {"cpu99999999999999999999", true, kMaxI64},
      {"cpu-99999999999999999999", false, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCoreName(c.name), c.core) << c.name;
    EXPECT_EQ(coreIndex(c.name), c.index) << c.name;
  }
}

// 12.25 is exact in binary, so it is a true tie and must go up to 12.3. Negative values and NaN
// become 0, and a huge value passes through unchanged.
TEST(Round1, HalfUpToOneDecimal) {
  struct Case {
    double in, out;
  } cases[] = {{12.25, 12.3}, {0.04, 0},   {0.05, 0.1},    {99.96, 100},     {50, 50},
               {-0.5, 0},     {-1e300, 0}, {1e300, 1e300}, {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(round1(c.in), c.out) << c.in;
}

// The share is the elapsed time that was not idle. "half busy" has 200 elapsed and 100 idle, so
// 50; "from zero" has 2 of 3 busy, which rounds to 66.7. Counters that stand still, run backwards
// or show more idle than elapsed time give 0, so no division by zero or unsigned wrap-around shows
// in the result.
TEST(PercentFromDelta, Table) {
  struct Case {
    const char* what;
    cpuTimes prev, cur;
    double percent;
  } cases[] = {
      {"half busy", {1000, 600}, {1200, 700}, 50},
      {"all idle", {1000, 600}, {1200, 800}, 0},
      {"all busy", {1000, 600}, {1200, 600}, 100},
      {"no time passed", {1000, 600}, {1000, 600}, 0},
      {"total ran backwards", {1000, 600}, {900, 600}, 0},
      {"idle ran backwards", {1000, 600}, {1200, 500}, 0},
      {"more idle than elapsed", {1000, 600}, {1100, 800}, 0},
      {"from zero", {0, 0}, {3, 1}, 66.7},
      {"whole 64-bit range", {0, 0}, {kMaxU64, kMaxU64 / 2}, 50},
  };
  for (const Case& c : cases) EXPECT_EQ(percentFromDelta(c.prev, c.cur), c.percent) << c.what;
}

}  // namespace
}  // namespace zandrel::sysres
