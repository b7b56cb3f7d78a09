// The ways a host can push the same 4 MiB zero message to many sockets,
// side by side in one run: the gathered write() of a shared block (the
// memory file mapped, or write-zero-page: the server's read-only anonymous
// mapping, all of it the kernel's zero page), sendfile() from a memory file
// (with and without the SIGPIPE mask the server wraps it in), splice()
// through a pipe of 1 MiB filled from the file, tee: the same pipe filled
// by tee() from a pipe that holds the file's first 1 MiB (page references
// copied, no page-cache lookups), and send() with MSG_ZEROCOPY. One sender thread (a router's one core) writes to N
// sockets while one receiver thread reads and discards, on loopback or
// across a veth pair between two network namespaces that the run creates
// and deletes. Methods alternate within every repetition.
//
// Prints one markdown row per (streams, method): the receiver's Gbps, the
// sender thread's CPU-seconds per GB (what the host spends; on loopback and
// veth the receive path partly runs on the sending thread too) and both
// threads' together, medians over the repetitions.
//
// usage: download_paths [--seconds 3] [--reps 3] [--streams 1,4,16,64]
//                       [--methods write,write-zero-page,sendfile,sendfile-sigmask,splice,tee,zerocopy]
//                       [--path loopback|veth] [--rate 1gbit] [--nodelay 0|1]
// --rate shapes the veth's send side with tbf (veth only); --nodelay sets
// TCP_NODELAY on the sending sockets, as the server does on every socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef SO_ZEROCOPY
// Fallback for C library headers that do not define it; 60 is the number that Linux's generic
// socket headers give this option.
#define SO_ZEROCOPY 60
#endif
#ifndef MSG_ZEROCOPY
#define MSG_ZEROCOPY 0x4000000
#endif

#include "bench_util.h"

namespace {

using zandrel::bench::median;
using zandrel::bench::split;
using zandrel::bench::threadCpu;

constexpr std::size_t kPayload = 4194304;
constexpr std::size_t kHeader = 10;
// Stream::at runs from 0 to kMessage - 1: 0 to 9 lie in the header, 10 to 4194313 in the payload.
constexpr std::size_t kMessage = kHeader + kPayload;
// 1048576 bytes, so a 4194304-byte payload takes at least four fills of the pipe.
constexpr int kPipeSize = 1 << 20;

[[noreturn]] void die(const std::string& what) { zandrel::bench::failWith("download_paths", what); }

// Runs a shell command. A non-zero status ends the program unless check is false, as the teardown
// passes it.
void run(const std::string& cmd, bool check = true) {
  if (std::system(cmd.c_str()) != 0 && check) {
    std::fprintf(stderr, "download_paths: failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Two namespaces joined by a veth pair, deleted again at the end.
struct VethPair {
  // The process id in the names keeps runs going on at the same time from colliding.
  std::string tx = "zbdpA" + std::to_string(getpid()), rx = "zbdpB" + std::to_string(getpid());
  explicit VethPair(const std::string& rate) {
    run("ip netns add " + tx);
    run("ip netns add " + rx);
    // Creates the peer v1 directly in the receiving namespace, so no end has to be moved
    // afterwards.
    run("ip -n " + tx + " link add v0 type veth peer name v1 netns " + rx);
    run("ip -n " + tx + " addr add 10.77.0.1/24 dev v0");
    run("ip -n " + rx + " addr add 10.77.0.2/24 dev v1");
    // Interfaces in a new namespace start down, the loopback one included, so each is brought up
    // by hand.
    for (const auto& [ns, dev] : {std::pair{tx, "v0"}, std::pair{rx, "v1"}}) {
      run("ip -n " + ns + " link set " + dev + " up");
      run("ip -n " + ns + " link set lo up");
    }
    // The limit sits on v0 alone, the end that the payload leaves through; acknowledgements coming
    // back from v1 are not shaped.
    if (!rate.empty())
      run("ip netns exec " + tx + " tc qdisc add dev v0 root tbf rate " + rate +
          " burst 256kb latency 20ms");
  }
  // Deleting a namespace takes its veth end along, so the pair needs no removal of its own.
  // Failures are ignored so that the second deletion is still tried when the first fails.
  ~VethPair() {
    run("ip netns del " + tx, false);
    run("ip netns del " + rx, false);
  }
};

// Moves only the calling thread, which lets sender and receiver live in different namespaces of
// one process. A socket belongs to the namespace it was created in, so this must come before
// socket(). An empty name, the loopback case, stays where it is.
void enterNetns(const std::string& name) {
  if (name.empty()) return;
  int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) die("setns " + name);
  close(fd);
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Block {
  const std::uint8_t* payload = nullptr;
  int file = -1;
  std::uint8_t header[kHeader] = {0x82, 127, 0, 0, 0, 0, 0, 0x40, 0, 0};  // binary, 64-bit length 4194304
  Block() {
    file = memfd_create("download-block", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, kPayload) != 0) die("memfd");
    void* p = mmap(nullptr, kPayload, PROT_READ, MAP_SHARED, file, 0);
    if (p == MAP_FAILED) die("mmap");
    payload = static_cast<const std::uint8_t*>(p);
    // The server's own write() source: a read-only private anonymous
    // mapping, every page of it the kernel's one zero page.
    void* z = mmap(nullptr, kPayload, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (z == MAP_FAILED) die("mmap");
    zero_page_payload = static_cast<const std::uint8_t*>(z);
    // A pipe that holds one pipe's worth of the file's pages, never read:
    // tee() copies its buffers (page references) into a stream's pipe.
    int t[2];
    if (pipe2(t, O_CLOEXEC) != 0) die("pipe");
    fcntl(t[1], F_SETPIPE_SZ, kPipeSize);
    loff_t o = 0;
    for (std::size_t have = 0; have < static_cast<std::size_t>(kPipeSize);) {
      ssize_t got = splice(file, &o, t[1], nullptr, kPipeSize - have, 0);
      if (got <= 0) die("splice into the tee source");
      have += static_cast<std::size_t>(got);
    }
    tee_source = t[0];
  }
  const std::uint8_t* zero_page_payload = nullptr;
  int tee_source = -1;
};

enum class Method { write, write_zero_page, sendfile, sendfile_sigmask, splice, tee, zerocopy };
const std::map<std::string, Method> kMethods = {{"write", Method::write},
                                                {"sendfile", Method::sendfile},
                                                {"sendfile-sigmask", Method::sendfile_sigmask},
                                                {"splice", Method::splice},
                                                {"write-zero-page", Method::write_zero_page},
                                                {"tee", Method::tee},
                                                {"zerocopy", Method::zerocopy}};

// The server's wrapper: SIGPIPE blocked around the call, a raised one taken back.
ssize_t sendfileMasked(int sock, int file, off_t* off, std::size_t n) {
  // sendfile() takes no flag like MSG_NOSIGNAL, so the signal is held back by the thread's mask
  // instead.
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before the call belongs to someone else and must not be consumed
  // below.
  const bool was = sigismember(&pending, SIGPIPE);
  ssize_t r = sendfile(sock, file, off, n);
  // The signal calls that follow may overwrite errno, which pump() reads to tell a full socket
  // from a failed one.
  const int saved = errno;
  if (!was) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      // With a zero timeout sigtimedwait() takes the pending signal without ever sleeping.
      timespec zero{};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
  }
  // Must follow the removal above: restoring the mask first would let the new SIGPIPE be
  // delivered.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

struct Stream {
  int fd = -1;
  // Counts only bytes the socket has accepted; what still waits in the pipe is not included.
  std::size_t at = 0;  // offset within the current message
  int pipe_r = -1, pipe_w = -1;
  // Bytes already spliced from the file but not yet sent; they start at the payload offset that
  // `at` stands for.
  std::size_t in_pipe = 0;
};

// Writes until the socket is full; false when the connection failed.
bool pump(Stream& s, Method m, const Block& b) {
  for (int calls = 0; calls < 64; ++calls) {
    ssize_t n = 0;
    if (s.at < kHeader) {
      n = send(s.fd, b.header + s.at, kHeader - s.at, MSG_MORE | MSG_NOSIGNAL);
    } else {
      const std::size_t off = s.at - kHeader, left = kPayload - off;
      switch (m) {
        case Method::write: {
          iovec v{const_cast<std::uint8_t*>(b.payload + off), left};
          n = writev(s.fd, &v, 1);
          break;
        }
        case Method::write_zero_page: {
          iovec v{const_cast<std::uint8_t*>(b.zero_page_payload + off), left};
          n = writev(s.fd, &v, 1);
          break;
        }
        case Method::sendfile:
        case Method::sendfile_sigmask: {
          off_t o = static_cast<off_t>(off);
          n = m == Method::sendfile ? sendfile(s.fd, b.file, &o, left)
                                    : sendfileMasked(s.fd, b.file, &o, left);
          break;
        }
        case Method::splice: {
          if (s.in_pipe == 0) {
            loff_t o = static_cast<loff_t>(off);
            ssize_t got = splice(b.file, &o, s.pipe_w, nullptr, std::min<std::size_t>(left, kPipeSize),
                                 SPLICE_F_NONBLOCK);
            if (got <= 0) return false;
            s.in_pipe = static_cast<std::size_t>(got);
          }
          n = splice(s.pipe_r, nullptr, s.fd, nullptr, s.in_pipe,
                     SPLICE_F_NONBLOCK | SPLICE_F_MOVE | (s.in_pipe < left ? SPLICE_F_MORE : 0));
          if (n > 0) s.in_pipe -= static_cast<std::size_t>(n);
          break;
        }
        case Method::tee: {
          if (s.in_pipe == 0) {
            ssize_t got = tee(b.tee_source, s.pipe_w, std::min<std::size_t>(left, kPipeSize), SPLICE_F_NONBLOCK);
            if (got <= 0) return false;
            s.in_pipe = static_cast<std::size_t>(got);
          }
          n = splice(s.pipe_r, nullptr, s.fd, nullptr, s.in_pipe,
                     SPLICE_F_NONBLOCK | (s.in_pipe < left ? SPLICE_F_MORE : 0));
          if (n > 0) s.in_pipe -= static_cast<std::size_t>(n);
          break;
        }
        case Method::zerocopy:
          n = send(s.fd, b.payload + off, left, MSG_ZEROCOPY | MSG_NOSIGNAL | MSG_DONTWAIT);
          break;
      }
    }
    if (n > 0) {
      s.at = (s.at + static_cast<std::size_t>(n)) % kMessage;
      continue;
    }
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0 && errno == ENOBUFS) return true;  // zero-copy: reap completions first
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Zero-copy completions: the block never changes, so they only free the
// socket's option memory; drain them whenever the error queue has some.
void reap(int fd) {
  char control[256];
  for (int i = 0; i < 64; ++i) {
    // No data buffer is set, because a completion arrives as control data; a successful call may
    // therefore return 0, and only a negative result ends the loop.
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

// Set by main() before any thread starts and only read afterwards, so it needs no atomic.
bool g_nodelay = true;

struct Result {
  double gbps = 0, sender_cpu_per_gb = 0, total_cpu_per_gb = 0;
};

Result measure(int streams, Method m, double seconds, const Block& block, const std::string& tx_ns,
               const std::string& rx_ns, const char* addr) {
  std::atomic<int> port{0};
  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<double> rx_cpu{0};

  std::thread receiver([&] {
    enterNetns(rx_ns);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 128) != 0) die("listen");
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) fds.push_back(accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    close(ls);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
      epoll_event ev{EPOLLIN, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(256 * 1024);
    double cpu0 = 0;
    bool counting = false;
    while (!stop) {
      if (!counting && measuring) {
        counting = true;
        cpu0 = threadCpu();
      }
      epoll_event evs[64];
      int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; ++i)
        for (;;) {
          ssize_t r = recv(evs[i].data.fd, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          if (counting) received += static_cast<std::uint64_t>(r);
        }
    }
    rx_cpu = threadCpu() - cpu0;
    for (int fd : fds) close(fd);
    close(ep);
  });

  std::vector<Stream> ss(streams);
  double tx_cpu = 0;
  std::thread sender([&] {
    enterNetns(tx_ns);
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port.load()));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto& s : ss) {
      s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
      int one = 1;
      if (g_nodelay) setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (m == Method::zerocopy && setsockopt(s.fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one) != 0)
        die("SO_ZEROCOPY");
      if (m == Method::splice || m == Method::tee) {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe");
        fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
        s.pipe_r = p[0];
        s.pipe_w = p[1];
      }
      nonBlocking(s.fd);
      epoll_event ev{EPOLLOUT, {.ptr = &s}};
      epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    }
    const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto end = warm + std::chrono::duration<double>(seconds);
    double cpu0 = 0;
    bool counting = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (!counting && now >= warm) {
        counting = true;
        cpu0 = threadCpu();
        measuring = true;
      }
      if (now >= end) break;
      epoll_event evs[64];
      int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Stream*>(evs[i].data.ptr);
        if (evs[i].events & EPOLLERR) reap(s->fd);
        if (!pump(*s, m, block)) die("send");
      }
    }
    tx_cpu = threadCpu() - cpu0;
    stop = true;
    for (auto& s : ss) {
      close(s.fd);
      if (s.pipe_r >= 0) close(s.pipe_r), close(s.pipe_w);
    }
    close(ep);
  });
  sender.join();
  receiver.join();
  const double gb = received / 1e9;
  return {gb * 8 / seconds, tx_cpu / gb, (tx_cpu + rx_cpu) / gb};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int reps = 3;
  std::string streams_arg = "1,4,16,64", methods_arg = "write,sendfile,sendfile-sigmask,splice,zerocopy",
              path = "loopback", rate;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--reps") reps = std::stoi(v);
    else if (k == "--streams") streams_arg = v;
    else if (k == "--methods") methods_arg = v;
    else if (k == "--path") path = v;
    else if (k == "--rate") rate = v;
    else if (k == "--nodelay") g_nodelay = v == "1";
    else {
      std::fprintf(stderr, "download_paths: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // writev(), sendfile() and splice() cannot suppress SIGPIPE by a flag; ignoring it turns a lost
  // connection into an error that pump() returns.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> methods = split(methods_arg);
  // Checked before any namespace is created, and it ensures that kMethods.at() finds every name
  // later.
  for (const auto& name : methods)
    if (!kMethods.count(name)) {
      std::fprintf(stderr, "download_paths: unknown method %s\n", name.c_str());
      return 2;
    }
  Block block;
  // Stays null for loopback; otherwise it deletes the namespaces when main() returns.
  std::unique_ptr<VethPair> veth;
  if (path == "veth") veth = std::make_unique<VethPair>(rate);
  const std::string tx = veth ? veth->tx : "", rx = veth ? veth->rx : "";
  const char* addr = veth ? "10.77.0.2" : "127.0.0.1";

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("%s%s, one sender thread%s, %g s per run, %d runs, methods alternating; medians. "
              "load average %.2f %.2f %.2f before\n\n",
              path.c_str(), rate.empty() ? "" : (" shaped to " + rate).c_str(),
              g_nodelay ? ", TCP_NODELAY" : "", seconds, reps, load[0], load[1],
              load[2]);
  std::printf("| streams | method | Gbps | sender CPU-s/GB | both threads CPU-s/GB |\n|---:|---|---:|---:|---:|\n");
  for (const auto& sv : split(streams_arg)) {
    const int n = std::stoi(sv);
    // Collects the repetitions by method name; each column's median is then taken separately, so
    // one row may combine different runs.
    std::map<std::string, std::vector<Result>> got;
    for (int r = 0; r < reps; ++r)
      for (const auto& name : methods) got[name].push_back(measure(n, kMethods.at(name), seconds, block, tx, rx, addr));
    for (const auto& name : methods) {
      std::vector<double> g, s, t;
      for (const auto& x : got[name]) g.push_back(x.gbps), s.push_back(x.sender_cpu_per_gb), t.push_back(x.total_cpu_per_gb);
      std::printf("| %d | %s | %.2f | %.3f | %.3f |\n", n, name.c_str(), median(g), median(s), median(t));
      std::fflush(stdout);
    }
  }
  getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f after\n", load[0], load[1], load[2]);
}
