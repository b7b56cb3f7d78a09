#include "duplex/host_cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zandrel::duplex {
namespace {

TEST(HostCpu, ParsesTheSchedstatLineAndSumsTheThreads) {
  EXPECT_EQ(parseSchedstat("76055387 39551621 233")->wait_ns, 39551621u);
  EXPECT_FALSE(parseSchedstat("76055387"));
  EXPECT_FALSE(parseSchedstat("x 1 2"));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zandrel-tasks-" + std::to_string(::getpid()));
  for (const char* task : {"1", "2", "3"}) std::filesystem::create_directories(dir / task);
  std::ofstream(dir / "1" / "schedstat") << "100 10 1\n";
  std::ofstream(dir / "2" / "schedstat") << "200 20 1\n";
  std::ofstream(dir / "3" / "schedstat") << "garbled\n";  // and one without a file would be skipped too
  auto sum = readThreadTimes(dir.string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->run_ns, 300u);
  EXPECT_EQ(sum->wait_ns, 30u);
  EXPECT_FALSE(readThreadTimes(dir.string())) << "no such folder";
  EXPECT_TRUE(readThreadTimes()) << "this process's own threads";
}

TEST(HostCpu, StarvedWhenItsThreadsWaitAsLongAsTheyRunOrFillEveryCpu) {
  constexpr std::uint64_t kMs = 1'000'000;
  struct Case {
    const char* name;
    ThreadTimes after;  // grown from zero over 0.25 s
    bool starved;
  } cases[] = {
      // Measured over 250 ms ticks (docs/figures.md): a server under a
      // 10 % quota ran 0.09 and waited 2.3 of each second; one beside a
      // starved client ran 0.07 and waited 0.01, and on a machine with a
      // load of 40 ran 0.06 and waited up to 0.19.
      {"a server under a CPU quota", {22 * kMs, 570 * kMs, 4}, true},
      {"a server with the CPU it wants", {18 * kMs, 3 * kMs, 4}, false},
      {"a server on a busy machine", {15 * kMs, 48 * kMs, 4}, false},
      {"waiting long, but not twice as long as it ran", {200 * kMs, 300 * kMs, 4}, false},
      {"every CPU busy with it", {230 * kMs, 0, 1}, true},
      {"CPUs unknown", {230 * kMs, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostStarved({}, c.after, 0.25), c.starved);
  }
  EXPECT_FALSE(hostStarved({500 * kMs, 500 * kMs, 4}, {0, 0, 4}, 0.25)) << "a thread ended: no growth";
  EXPECT_FALSE(hostStarved({}, {0, 500 * kMs, 4}, 0)) << "no interval";
}

}  // namespace
}  // namespace zandrel::duplex
