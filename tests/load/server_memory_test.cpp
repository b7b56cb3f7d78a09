// The server's resident memory under the most streams a session takes: what
// a router with 64 MB has to spare. Payload is never copied into the server
// either way, so the streams cost their bookkeeping and nothing per byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "load/load_process.h"
#include "support/emulation.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(ServerMemory, SixtyFourFullDuplexStreamsAddLittleResidentMemory) {
  ZANDREL_SKIP_IF_EMULATED("the resident memory read is the emulator's");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory means nothing here: the sanitizer's allocator holds freed memory back";
#endif
  ServerProcess server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(server.request("GET", "/api/ping").status, 200);
  const long idle = statusKb(server.pid(), "VmRSS");
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";  // resets VmHWM

  LoadResult r = runLoadProgram({"--url", url, "--threads", "64", "--seconds", "2"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const long peak = statusKb(server.pid(), "VmHWM");
  std::printf("server RSS: idle %.1f MiB, peak at 64 full-duplex streams %.1f MiB\n", idle / 1024.0,
              peak / 1024.0);
  // Measured: 2 MiB more. A read buffer of 256 KiB per stream that fills
  // (payload read instead of dropped) adds up to 16 MiB; seen: 9.
  EXPECT_LT(peak - idle, 6 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
}

}  // namespace
}  // namespace zandrel::testing
