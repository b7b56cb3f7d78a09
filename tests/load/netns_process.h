// Shell commands and processes for the tests that build network namespaces.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zandrel::testing {

// Runs a shell command quietly; its exit status (-1 when it could not run).
inline int sh(const std::string& cmd) {
  int status = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv in the namespace, output discarded; the child is killed when
// this goes.
class NsProcess {
 public:
  NsProcess(const std::string& ns, std::vector<std::string> argv, const std::string& env = "") {
    std::vector<std::string> all = {"ip", "netns", "exec", ns, "env"};
    if (!env.empty()) all.push_back(env);
    all.insert(all.end(), argv.begin(), argv.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~NsProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  bool alive() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Holds the machine for one measurement of rates: ctest runs test programs
// side by side, and two shaped links loaded at once on one machine would
// measure each other's share of the CPU.
class MeasureAlone {
 public:
  MeasureAlone() : fd_(::open("/tmp/zandrel-shaped-link.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MeasureAlone() {
    if (fd_ >= 0) ::close(fd_);
  }
  MeasureAlone(const MeasureAlone&) = delete;
  MeasureAlone& operator=(const MeasureAlone&) = delete;

 private:
  int fd_;
};

}  // namespace zandrel::testing
