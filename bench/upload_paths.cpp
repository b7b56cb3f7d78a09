// The ways a host can drop the payload its peers upload, side by side in one
// run: read() into a 256 KiB buffer, splice() into a pipe and from it to
// /dev/null (two calls, no copy), and recv() with MSG_TRUNC (one call, no
// copy). One receiver thread (a router's one core) takes from N loopback
// sockets while one sender thread fills them with 1 MiB writes. Methods
// alternate within every repetition.
//
// Prints one markdown row per (streams, method): Gbps received and the
// receiver thread's CPU-seconds per GB, medians over the repetitions. On
// loopback part of the receive path runs on the sending thread; what differs
// between the methods is the receiver's own.
//
// usage: upload_paths [--seconds 3] [--reps 3] [--streams 1,4,16,64]
//                     [--methods read,splice,trunc]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using zandrel::bench::median;
using zandrel::bench::split;
using zandrel::bench::threadCpu;

constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void die(const std::string& what) { zandrel::bench::failWith("upload_paths", what); }

enum class Method { read, splice, trunc };
const std::map<std::string, Method> kMethods = {
    {"read", Method::read}, {"splice", Method::splice}, {"trunc", Method::trunc}};

// Drops what one socket holds; the bytes dropped, or -1 once it is empty.
struct Dropper {
  Method method;
  std::vector<char> buf = std::vector<char>(kChunk);
  int pipe_r = -1, pipe_w = -1, null_fd = -1;
  explicit Dropper(Method m) : method(m) {
    if (m != Method::splice) return;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) die("pipe");
    fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    pipe_r = p[0];
    pipe_w = p[1];
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Dropper() {
    if (pipe_r >= 0) close(pipe_r), close(pipe_w), close(null_fd);
  }
  ssize_t drop(int fd) {
    switch (method) {
      case Method::read:
        return read(fd, buf.data(), buf.size());
      case Method::trunc:
        return recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
      case Method::splice: {
        ssize_t in = splice(fd, nullptr, pipe_w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        for (ssize_t left = in; left > 0;) {
          ssize_t out = splice(pipe_r, nullptr, null_fd, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
          if (out <= 0) die("splice to /dev/null");
          left -= out;
        }
        return in;
      }
    }
    return -1;
  }
};

struct Result {
  double gbps = 0, cpu_per_gb = 0;
};

Result measure(int streams, Method m, double seconds) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(ls, 128) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die("listen");
  std::vector<int> senders, receivers;
  for (int i = 0; i < streams; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
    fcntl(c, F_SETFL, O_NONBLOCK);
    senders.push_back(c);
    receivers.push_back(accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  }
  close(ls);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<char> block(1 << 20, 0);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : senders) {
      epoll_event ev{EPOLLOUT, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event evs[64];
    while (!stop) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; ++i)
        while (write(evs[i].data.fd, block.data(), block.size()) > 0) {
        }
    }
    close(ep);
  });

  Dropper dropper(m);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : receivers) {
    epoll_event ev{EPOLLIN, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  const auto end = warm + std::chrono::duration<double>(seconds);
  std::uint64_t received = 0;
  double cpu0 = 0;
  bool counting = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!counting && now >= warm) {
      counting = true;
      cpu0 = threadCpu();
    }
    if (now >= end) break;
    epoll_event evs[64];
    int n = epoll_wait(ep, evs, 64, 50);
    for (int i = 0; i < n; ++i)
      for (ssize_t r; (r = dropper.drop(evs[i].data.fd)) > 0;)
        if (counting) received += static_cast<std::uint64_t>(r);
  }
  const double cpu = threadCpu() - cpu0;
  stop = true;
  sender.join();
  close(ep);
  for (int fd : senders) close(fd);
  for (int fd : receivers) close(fd);
  const double gb = received / 1e9;
  return {gb * 8 / seconds, cpu / gb};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int reps = 3;
  std::string streams_arg = "1,4,16,64", methods_arg = "read,splice,trunc";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--reps") reps = std::stoi(v);
    else if (k == "--streams") streams_arg = v;
    else if (k == "--methods") methods_arg = v;
    else {
      std::fprintf(stderr, "upload_paths: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::vector<std::string> methods = split(methods_arg);
  for (const auto& name : methods)
    if (!kMethods.count(name)) {
      std::fprintf(stderr, "upload_paths: unknown method %s\n", name.c_str());
      return 2;
    }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("loopback, one receiver thread, %g s per run, %d runs, methods alternating; medians. "
              "load average %.2f %.2f %.2f before\n\n",
              seconds, reps, load[0], load[1], load[2]);
  std::printf("| streams | method | Gbps | receiver CPU-s/GB |\n|---:|---|---:|---:|\n");
  for (const auto& sv : split(streams_arg)) {
    const int n = std::stoi(sv);
    std::map<std::string, std::vector<Result>> got;
    for (int r = 0; r < reps; ++r)
      for (const auto& name : methods) got[name].push_back(measure(n, kMethods.at(name), seconds));
    for (const auto& name : methods) {
      std::vector<double> g, c;
      for (const auto& x : got[name]) g.push_back(x.gbps), c.push_back(x.cpu_per_gb);
      std::printf("| %d | %s | %.2f | %.3f |\n", n, name.c_str(), median(g), median(c));
      std::fflush(stdout);
    }
  }
  getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f after\n", load[0], load[1], load[2]);
}
