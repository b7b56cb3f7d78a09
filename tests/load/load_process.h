// Runs the built zandrel-load binary (next to the server binary) as a child
// process with its output in temporary files.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zandrel::testing {

inline std::string loadBinary() {
  std::string server = ZANDREL_BINARY;
  return server.substr(0, server.rfind('/') + 1) + "zandrel-load";
}

using LoadResult = ChildResult;  // rc -1: killed after the time limit

class LoadProcess {
 public:
  // `prefix` comes before the binary (e.g. "ip netns exec NAME").
  explicit LoadProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
      : child_(argv(args), {.wrapper = prefix}) {}

  // Sends `sig` to the running program.
  void signal(int sig) { child_.signal(sig); }

  pid_t pid() const { return child_.pid(); }

  // What the program has written to its standard output so far.
  std::string outSoFar() const { return child_.outSoFar(); }

  // Waits for the end, at most `limit`; then kills it.
  LoadResult wait(std::chrono::milliseconds limit) { return child_.wait(limit); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> all{loadBinary()};
    all.insert(all.end(), args.begin(), args.end());
    // The 2 s idle baseline of latency probes only matters to the tests
    // about it, which name --idle-seconds themselves.
    if (std::find(args.begin(), args.end(), "--idle-seconds") == args.end() && !args.empty())
      all.insert(all.end(), {"--idle-seconds", "0"});
    return all;
  }

  ChildProcess child_;
};

inline LoadResult runLoadProgram(const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  LoadProcess p(args);
  return p.wait(limit);
}

}  // namespace zandrel::testing
