// zandrel-load: a headless client of the zandrel server. Starts a test (or
// joins the running one), moves data on its streams, prints one line a
// second and a summary.
#include <cstdio>
#include <string>
#include <vector>

#include "load/options.h"
#include "load/runner.h"

int main(int argc, char** argv) {
  using namespace zandrel::load;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = parseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "zandrel-load: %s\n%s", parsed.error.c_str(), usageText().c_str());
    return kExitUsage;
  }
  if (parsed.options.version) {
    std::fputs(versionLine().c_str(), stdout);
    return kExitOk;
  }
  if (parsed.options.help) {
    std::fputs(usageText().c_str(), stdout);
    return kExitOk;
  }
  return runLoad(parsed.options, stdout, stderr);
}
