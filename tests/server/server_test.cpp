// The server's threads as the kernel sees them: the control thread (the
// process's first) at the priority the server was started with, one stream
// thread a core below it by the nice increment, every other thread (the log
// writers) unchanged.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cfg/limits.h"
#include "server/stream_threads.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

// Each thread's nice value (the 19th field of /proc/PID/task/TID/stat).
std::map<int, int> threadNiceValues(pid_t pid) {
  std::map<int, int> out;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;  // the thread ended meanwhile
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out[std::stoi(entry.path().filename().string())] = std::stoi(field);
    }
  }
  return out;
}

TEST(ServerThreads, StreamThreadsRunBelowTheControlThread) {
  const int base = ::getpriority(PRIO_PROCESS, 0);  // the server inherits it
  if (base + limits::kStreamThreadNiceIncrement > 19)
    GTEST_SKIP() << "started at nice " << base << ": no room below it";
  const int lowered = base + limits::kStreamThreadNiceIncrement;
  // One stream thread for each CPU the server may run on: the server inherits
  // this process's affinity (a CI run held to a cpuset of two CPUs, say).
  const long cores = static_cast<long>(server::streamThreadCount());
  ServerProcess server;
  // The stream threads start as the server begins to accept.
  std::map<int, int> nice;
  for (int i = 0; i < 100; ++i) {
    nice = threadNiceValues(server.pid());
    if (std::count_if(nice.begin(), nice.end(), [&](auto& t) { return t.second == lowered; }) >= cores)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(nice.count(server.pid()), 1u);
  EXPECT_EQ(nice[server.pid()], base) << "the control thread";
  long below = 0;
  for (const auto& [tid, value] : nice) {
    EXPECT_TRUE(value == base || value == lowered) << "thread " << tid << " at nice " << value;
    below += value == lowered;
  }
  EXPECT_EQ(below, cores) << "one stream thread a core";
  // Still serving from the control thread.
  EXPECT_EQ(server.request("GET", "/api/test/status").status, 200);
}

}  // namespace
}  // namespace zandrel::testing
