// The one way tests start a program: argv plus environment changes, run in
// its own process group, optionally inside a network namespace ("ip netns
// exec NS") and behind a wrapper argv ("nice -n -10"). Its standard output
// and error go to temporary files (read at any time; a child can never block
// on them), to /dev/null, or, for standard output, to a pipe the test reads
// itself. The whole group is killed and reaped when the object goes.
// Header-only so every test folder can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zandrel::testing {

// A loopback TCP port that was free a moment ago in the calling thread's
// network namespace; 0 when none could be had.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Runs a shell command with its output discarded; its exit status (-1 when
// it did not exit normally).
inline int sh(const std::string& cmd) {
  int status = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where one of the child's output streams goes.
enum class Output {
  file,   // a temporary file: outSoFar()/errSoFar() and the result of wait()
  null,   // /dev/null
  pipe,   // standard output only: a pipe whose read end is outPipe()
  merge,  // standard error only: wherever standard output goes
};

// Environment changes: a value sets the variable, nullopt removes it.
using ChildEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildOptions {
  ChildEnv env{};
  std::string netns{};                 // run under "ip netns exec <netns>" when set
  std::vector<std::string> wrapper{};  // argv put before the program's
  Output out = Output::file;
  Output err = Output::file;
  int nofile = 0;  // a limit on the child's open files; 0: inherited
};

struct ChildResult {
  int rc = -1;  // the exit status; -1 when it did not exit (killed)
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Throws when the process cannot be made; a program that cannot be run
  // exits with 127.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    std::vector<std::string> all;
    if (!options.netns.empty()) all = {"ip", "netns", "exec", options.netns};
    all.insert(all.end(), options.wrapper.begin(), options.wrapper.end());
    all.insert(all.end(), argv.begin(), argv.end());
    if (all.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    if (options.out == Output::merge || options.err == Output::pipe)
      throw std::invalid_argument("ChildProcess: only standard output pipes, only standard error merges");
    std::vector<std::string> env = environment(options.env);
    // Everything the child needs is made here: between fork and exec it only
    // calls async-signal-safe functions.
    std::vector<char*> argv_p = pointers(all), env_p = pointers(env);
    int out_fd = target(options.out, out_path_);
    int err_fd = options.err == Output::merge ? -1 : target(options.err, err_path_);
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // nothing waits for a terminal
    rlimit lim{static_cast<rlim_t>(options.nofile), static_cast<rlim_t>(options.nofile)};

    pid_ = ::fork();
    if (pid_ < 0) {
      closeQuietly(in_fd);
      closeQuietly(out_fd);
      closeQuietly(err_fd);
      closeQuietly(pipe_fd_);
      removeFiles();
      throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (in_fd >= 0) ::dup2(in_fd, STDIN_FILENO);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd >= 0 ? err_fd : out_fd, STDERR_FILENO);
      if (options.nofile > 0) ::setrlimit(RLIMIT_NOFILE, &lim);
      ::execvpe(argv_p[0], argv_p.data(), env_p.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so a kill of the group cannot come first
    closeQuietly(in_fd);
    closeQuietly(out_fd);
    closeQuietly(err_fd);
  }

  ~ChildProcess() {
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeQuietly(pipe_fd_);
    removeFiles();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True until the process has ended (it is reaped then).
  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
    return !reaped_;
  }

  // Sends sig to the program itself (not its group).
  void signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }

  // What the program has written so far to a stream sent to a file.
  std::string outSoFar() const { return readFile(out_path_); }
  std::string errSoFar() const { return readFile(err_path_); }

  // The read end of standard output under Output::pipe; -1 otherwise.
  int outPipe() const { return pipe_fd_; }

  // Waits for the end, at most `limit`; then kills the whole group. The
  // output captured in files comes with the status.
  ChildResult wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reap(status);
        rc_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the program started and left behind goes with it.
    ::kill(-pid_, SIGKILL);
    return {rc_, outSoFar(), errSoFar()};
  }

 private:
  // The inherited environment with the changes applied in order.
  static std::vector<std::string> environment(const ChildEnv& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& change : changes) {
      const std::string prefix = change.first + "=";
      std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
      if (change.second) env.push_back(prefix + *change.second);
    }
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // The descriptor the child's stream is given; a file's path or the pipe's
  // read end is kept.
  int target(Output where, std::string& path) {
    if (where == Output::null) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (where == Output::pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      pipe_fd_ = fds[0];
      return fds[1];
    }
    char tmpl[] = "/tmp/zandrel-child-XXXXXX";
    int fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp");
    path = tmpl;
    return fd;
  }

  void reap(int status) {
    reaped_ = true;
    rc_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void removeFiles() {
    if (!out_path_.empty()) ::unlink(out_path_.c_str());
    if (!err_path_.empty()) ::unlink(err_path_.c_str());
  }

  static void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
  }

  static std::string readFile(const std::string& path) {
    if (path.empty()) return "";
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int rc_ = -1;
  int pipe_fd_ = -1;
  std::string out_path_, err_path_;
};

// Runs argv to its end, at most `limit` (then it is killed: rc -1).
inline ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options,
                            std::chrono::milliseconds limit) {
  ChildProcess child(argv, options);
  return child.wait(limit);
}

}  // namespace zandrel::testing
