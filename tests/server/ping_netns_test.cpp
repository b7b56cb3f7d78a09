// /api/ping of the real server on real interfaces: a bridge over two veth
// ports, inside a network namespace that the test makes and deletes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"

namespace zandrel::server {
namespace {

using testing::NetNamespace;
using testing::freePort;

// `ip` is a bare numeric address that must suit `family`; brackets for IPv6 are added only where a
// Host header is written.
struct Endpoint {
  int family;
  std::string ip;
  int port;
};

// One socket address from text; false if the text is no address.
bool toSockaddr(const Endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  // Clears the fields that are not set below, such as the IPv6 scope and flow label, before the
  // kernel reads them.
  std::memset(&ss, 0, sizeof ss);
  if (ep.family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(ep.port));
    // The length is that of the family's own structure, not of the larger storage around it.
    len = sizeof *sa;
    return inet_pton(AF_INET, ep.ip.c_str(), &sa->sin_addr) == 1;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<std::uint16_t>(ep.port));
  len = sizeof *sa;
  return inet_pton(AF_INET6, ep.ip.c_str(), &sa->sin6_addr) == 1;
}

// A connected TCP socket (5 s limits on every step), or -1.
int connectTo(const Endpoint& to, const std::string& from_ip = "") {
  sockaddr_storage ss;
  socklen_t len;
  // Parsed before the socket is opened, so this failure has nothing to close.
  if (!toSockaddr(to, ss, len)) return -1;
  int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because on Linux the send limit bounds connect as well.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Binding first fixes the address that the server sees as its peer. Port 0 lets the kernel
  // choose a free one.
  if (!from_ip.empty()) {
    sockaddr_storage local;
    socklen_t local_len;
    if (!toSockaddr({to.family, from_ip, 0}, local, local_len) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Status 0 stands for any failure: no connection, a short send or an answer that is not HTTP/1.1.
struct Reply {
  int status = 0;
  std::string body;
};

// One request with "Connection: close"; the reply is read to its end.
Reply fetch(const Endpoint& to, const std::string& method, const std::string& from_ip = "") {
  Reply reply;
  int fd = connectTo(to, from_ip);
  if (fd < 0) return reply;
  // An IPv6 address needs brackets in Host, or its colons would run into the port.
  std::string host = to.family == AF_INET6 ? "[" + to.ip + "]" : to.ip;
  std::string request = method + " /api/ping HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(to.port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
  // test. A partly sent request counts as failed.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  // "HTTP/1.1 " has 9 characters, so atoi starts at the status code and stops at the blank after
  // it.
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// The server binary run inside the namespace on `port` (APP_PORT removed
// from its environment); stopped when this goes (SIGTERM, then SIGKILL
// after 2 s).
class ServerProcess {
 public:
  ServerProcess(const NetNamespace& ns, int port)
      : child_({ZANDREL_BINARY},
               {.env = {{"APP_PORT", std::nullopt}, {"APP_PORT_WEB", std::to_string(port)}},
                .netns = ns.name(),
                .out = testing::Output::null}) {}

  ~ServerProcess() {
    child_.signal(SIGTERM);
    child_.wait(std::chrono::seconds(2));
  }

  // Tells only that a process exists. It may not be listening yet, so the test also has to try
  // connecting.
  bool started() const { return child_.pid() > 0; }
  // Reaps the process once it has ended.
  bool running() { return child_.running(); }

 private:
  testing::ChildProcess child_;
};

// Removes the newline that ends each value read from /sys.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The confidence is fixed, since each address asked for here belongs to an interface of the
// namespace.
std::string object(const std::string& client, const std::string& carrier,
                   const std::string& operstate, const std::string& lower, const std::string& itf,
                   const std::string& server) {
  return R"({"client_ip":")" + client +
         R"(","interface_confidence":"local-address","link_carrier":")" + carrier +
         R"(","link_operstate":")" + operstate + R"(","lower_interfaces":)" + lower +
         R"(,"server_interface":")" + itf + R"(","server_ip":")" + server + "\"}\n";
}

TEST(PingInNamespace, BridgeOverTwoPortsAndLoopback) {
  std::string why_not;
  auto ns = NetNamespace::create("ping", why_not);
  // Where a namespace cannot be made the test is skipped, with the reason, and does not fail.
  if (!ns) GTEST_SKIP() << why_not;
  // The order matters: a link must exist before it can join the bridge. The peer ends are set up
  // too, because a veth end has carrier only while both are up. "nodad" makes the IPv6 address
  // usable at once, without the duplicate check.
  for (const char* step : {
           "link add br0 type bridge", "link add lan2 type veth peer name peer2",
           "link add lan10 type veth peer name peer10", "link set lan2 master br0",
           "link set lan10 master br0", "link set peer2 up", "link set peer10 up",
           "link set lan2 up", "link set lan10 up", "link set br0 up",
           "addr add 192.168.1.1/24 dev br0", "addr add fd00:77::1/64 dev br0 nodad",
           "addr add 192.168.1.10/32 dev lo",  // the browser's address
       })
    ASSERT_TRUE(ns->ip(step)) << step;

  // Wait (bounded) until the kernel calls the bridge up, then take its word.
  std::string operstate;
  // At most 50 rounds of 100 ms, about 5 s; the assertion below fails if the bridge is still not
  // up.
  for (int i = 0; i < 50 && operstate != "up"; ++i) {
    operstate = trim(ns->output("cat /sys/class/net/br0/operstate"));
    if (operstate != "up") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The link values come from the kernel itself, so the expected bodies do not presume what it
  // reports for lo.
  std::string carrier = trim(ns->output("cat /sys/class/net/br0/carrier"));
  std::string lo_carrier = trim(ns->output("cat /sys/class/net/lo/carrier"));
  std::string lo_operstate = trim(ns->output("cat /sys/class/net/lo/operstate"));
  ASSERT_EQ(operstate, "up");

  int port = 0;
  // Ports belong to a namespace, so a free one must be looked for inside it.
  ASSERT_TRUE(ns->inside([&] { port = freePort(); }));
  ASSERT_NE(port, 0);
  // Declared after ns and so destroyed before it: the server is stopped while its namespace still
  // exists.
  ServerProcess server(*ns, port);
  ASSERT_TRUE(server.started());

  std::vector<Reply> replies;
  bool ready = false;
  ASSERT_TRUE(ns->inside([&] {
    // A server that has already ended stops the wait early.
    for (int i = 0; i < 100 && server.running(); ++i) {  // at most 5 s to start
      int fd = connectTo({AF_INET, "127.0.0.1", port});
      if (fd >= 0) {
        ::close(fd);
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Leaves only the lambda; the assertion on `ready` after it reports the failure.
    if (!ready) return;
    // Only this request names its source, so client and server address differ. For the others the
    // kernel uses the local destination address as the source too, and both fields show the same
    // address.
    replies.push_back(fetch({AF_INET, "192.168.1.1", port}, "GET", "192.168.1.10"));
    replies.push_back(fetch({AF_INET6, "fd00:77::1", port}, "POST"));
    replies.push_back(fetch({AF_INET, "127.0.0.1", port}, "GET"));
    replies.push_back(fetch({AF_INET6, "::1", port}, "DELETE"));
  }));
  ASSERT_TRUE(ready) << "the server did not listen on port " << port;
  ASSERT_EQ(replies.size(), 4u);

  const std::string lower = R"(["lan10","lan2"])";  // byte order, not numeric
  // In the order of the requests above, as the loop pairs them by index. Addresses on the bridge
  // list its two ports; lo has none and gives null.
  const std::string expected[] = {
      object("192.168.1.10", carrier, operstate, lower, "br0", "192.168.1.1"),
      object("fd00:77::1", carrier, operstate, lower, "br0", "fd00:77::1"),
      object("127.0.0.1", lo_carrier, lo_operstate, "null", "lo", "127.0.0.1"),
      object("::1", lo_carrier, lo_operstate, "null", "lo", "::1"),
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200) << i;
    EXPECT_EQ(replies[i].body, expected[i]) << i;
  }
}

}  // namespace
}  // namespace zandrel::server
