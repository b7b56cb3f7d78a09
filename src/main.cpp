// The process entry point: the version request, or serve until the listener
// fails.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg/config.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                   std::strcmp(argv[1], "version") == 0)) {
    std::string line = zandrel::cfg::versionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // A peer that goes away mid-write must end its stream, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  zandrel::server::Server server(zandrel::cfg::load());
  std::string err = server.listenAndServe();
  if (!err.empty()) {
    std::string line = "fatal: " + err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
