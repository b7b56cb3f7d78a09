// Two network namespaces joined by a veth pair, the real server in one and
// raw stream peers in the other: a link that can be shaped with tbf or
// taken down. Needs root and the ip and tc tools; create() says why not
// otherwise. Everything it makes is deleted when it goes, pass or fail.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "duplex/stream_live.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/server_process.h"

namespace zandrel::testing {

class NetnsLink {
 public:
  static constexpr const char* kServerAddress = "10.71.0.1";
  static constexpr int kPort = 8764;

  // Null with the reason in why_not when this host cannot make the link.
  static std::unique_ptr<NetnsLink> create(std::string& why_not) {
    if (std::system("command -v ip >/dev/null 2>&1 && command -v tc >/dev/null 2>&1") != 0) {
      why_not = "needs the ip and tc tools";
      return nullptr;
    }
    auto server_ns = NetNamespace::create("h1s", why_not);
    if (!server_ns) return nullptr;
    auto client_ns = NetNamespace::create("h1c", why_not);
    if (!client_ns) return nullptr;
    auto link = std::unique_ptr<NetnsLink>(new NetnsLink(std::move(server_ns), std::move(client_ns)));
    const std::string tag = std::to_string(::getpid() % 100000);
    link->server_dev_ = "h1s" + tag;
    link->client_dev_ = "h1c" + tag;
    if (!shell("ip link add " + link->server_dev_ + " netns " + link->server_->name() + " type veth peer name " +
               link->client_dev_ + " netns " + link->client_->name()) ||
        !link->server_->ip("addr add 10.71.0.1/24 dev " + link->server_dev_) ||
        !link->client_->ip("addr add 10.71.0.2/24 dev " + link->client_dev_) || !link->up()) {
      why_not = "cannot make a veth pair between namespaces";
      return nullptr;
    }
    return link;
  }

  // Starts the server binary in the server namespace; true once it answers.
  bool startServer() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZANDREL_BINARY},
        ChildOptions{.env = {{"APP_PORT_WEB", std::to_string(kPort)}}, .netns = server_->name(),
                     .out = Output::null, .err = Output::null});
    for (int i = 0; i < 100; ++i) {
      if (request("GET", "/api/test/status").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool serverAlive() { return process_ && process_->running(); }

  // Both ends through a token bucket ("1mbit", "50mbit").
  bool shape(const std::string& rate, const std::string& burst) {
    const std::string tbf = " root tbf rate " + rate + " burst " + burst + " latency 400ms";
    return shell("ip netns exec " + server_->name() + " tc qdisc replace dev " + server_dev_ + tbf) &&
           shell("ip netns exec " + client_->name() + " tc qdisc replace dev " + client_dev_ + tbf);
  }
  // The client's end of the link down: every packet either way is lost, and
  // neither side's sockets hear of it.
  bool clientEndDown() { return client_->ip("link set " + client_dev_ + " down"); }
  bool up() { return server_->ip("link set " + server_dev_ + " up") && client_->ip("link set " + client_dev_ + " up"); }

  // A request to the server over loopback inside its namespace, so it works
  // while the link is down.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "") {
    return requestInside(*server_, kPort, method, target, body);
  }
  std::string startSession() {
    std::smatch m;
    std::string body = request("POST", "/api/test/start", "{\"threads\":4}").body;
    return std::regex_search(body, m, std::regex("\"id\":\"([0-9a-f.]+)\"")) ? std::string(m[1]) : "";
  }
  std::string status() { return request("GET", "/api/test/status").body; }

  // A stream from the client namespace over the link; its 101 answer read.
  std::unique_ptr<StreamClient> openStream(const std::string& id, const std::string& dir) {
    int fd = -1;
    client_->inside([&] { fd = connectTo(kServerAddress, kPort); });
    if (fd < 0) return nullptr;
    auto client = std::make_unique<StreamClient>(fd);
    client->send("GET /api/test/stream?id=" + id + "&dir=" + dir + " HTTP/1.1\r\nHost: " + kServerAddress +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: " + kKey + "\r\n\r\n");
    if (parseReply(readReply(fd)).status != 101) return nullptr;
    return client;
  }


 private:
  NetnsLink(std::unique_ptr<NetNamespace> s, std::unique_ptr<NetNamespace> c)
      : server_(std::move(s)), client_(std::move(c)) {}

  static bool shell(const std::string& command) { return sh(command) == 0; }

  static int connectTo(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<NetNamespace> server_, client_;
  std::string server_dev_, client_dev_;
  // The server: the last member, so it is stopped before the namespaces
  // (and the veth pair with them) go.
  std::unique_ptr<ChildProcess> process_;
};

// Parses a number member out of a status body; -1 when absent.
inline double statusNumber(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(-?[0-9.eE+-]+)"))) return -1;
  return std::stod(m[1]);
}

inline std::string statusText(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

}  // namespace zandrel::testing
