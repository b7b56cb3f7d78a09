// Runs the built zandrel-load binary (next to the server binary) as a child
// process with its output in temporary files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::testing {

inline std::string loadBinary() {
  std::string server = ZANDREL_BINARY;
  return server.substr(0, server.rfind('/') + 1) + "zandrel-load";
}

struct LoadResult {
  int rc = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

class LoadProcess {
 public:
  // `prefix` comes before the binary (e.g. "ip netns exec NAME").
  explicit LoadProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    char tmpl[] = "/tmp/zandrel-load-test-XXXXXX";
    int ofd = ::mkstemp(tmpl);
    out_path_ = tmpl;
    err_path_ = out_path_ + ".err";
    int efd = ::open(err_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::vector<std::string> all = prefix;
    all.push_back(loadBinary());
    all.insert(all.end(), args.begin(), args.end());
    // The 2 s idle baseline of latency probes only matters to the tests
    // about it, which name --idle-seconds themselves.
    if (std::find(args.begin(), args.end(), "--idle-seconds") == args.end() && !args.empty())
      all.insert(all.end(), {"--idle-seconds", "0"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ofd, 1);
      ::dup2(efd, 2);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ofd);
    ::close(efd);
  }
  ~LoadProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }
  LoadProcess(const LoadProcess&) = delete;
  LoadProcess& operator=(const LoadProcess&) = delete;

  // Sends `sig` to the running program.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // What the program has written to its standard output so far.
  std::string outSoFar() const { return readFile(out_path_); }

  // Waits for the end, at most `limit`; then kills it.
  LoadResult wait(std::chrono::milliseconds limit) {
    LoadResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.out = readFile(out_path_);
    r.err = readFile(err_path_);
    return r;
  }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

inline LoadResult runLoadProgram(const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  LoadProcess p(args);
  return p.wait(limit);
}

}  // namespace zandrel::testing
