// A throw-away network namespace for tests that need real interfaces. Made
// with the ip tool, so it needs root (as CI has it); create() says why when it
// cannot. The namespace is deleted when the object goes, pass or fail.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/server_process.h"

namespace zandrel::testing {

class NetNamespace {
 public:
  // Null with the reason in why_not when namespaces cannot be made here.
  static std::unique_ptr<NetNamespace> create(const std::string& tag, std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "network namespaces need root";
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::string name =
        "zandrel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (!shell("ip netns add " + name)) {
      why_not = "cannot create a network namespace (ip netns add failed)";
      return nullptr;
    }
    auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name));
    if (!ns->ip("link set lo up")) {
      why_not = "cannot configure the new network namespace";
      return nullptr;
    }
    return ns;
  }

  ~NetNamespace() { shell("ip netns del " + name_); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs "ip -n <name> <args>"; true on success.
  bool ip(const std::string& args) const { return shell("ip -n " + name_ + " " + args); }

  // Standard output of a shell command run inside the namespace with its
  // own /sys (at most 10 s).
  std::string output(const std::string& command) const {
    return runChild({"sh", "-c", command}, {.netns = name_, .err = Output::null}, std::chrono::seconds(10)).out;
  }

  // Runs fn on a thread that has entered the namespace, so the sockets it
  // makes live there; false when the namespace could not be entered.
  template <class F>
  bool inside(F&& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}

  static bool shell(const std::string& command) { return sh(command) == 0; }

  std::string name_;
};

// An HTTP request to a server on `port` of the namespace's own loopback,
// which answers whatever the namespace's links are doing.
inline Reply requestInside(const NetNamespace& ns, int port, const std::string& method,
                           const std::string& target, const std::string& body = "") {
  std::string raw;
  ns.inside([&] {
    int fd = connectLoopback(port);
    if (fd < 0) return;
    sendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    raw = readReply(fd);
    ::close(fd);
  });
  return parseReply(raw);
}

}  // namespace zandrel::testing
