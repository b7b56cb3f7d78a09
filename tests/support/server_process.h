// Runs the real server binary on a free loopback port for a test (through
// ChildProcess), and talks to it over plain sockets. Header-only so every
// test folder can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <memory>

#include "support/child_process.h"

namespace zandrel::testing {

// Connects to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the address fields not set below are 0. Port and address are both stored
  // in network byte order, hence htons and htonl.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's delay, so several small writes reach the server promptly instead of waiting
  // for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the data. An error ends it silently, so a test notices
// a broken connection by the reply it then reads.
inline void sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes or `timeout` passes without data.
inline std::string readUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh for each wait, so a peer that keeps sending can hold this loop far
    // longer than `timeout` in total.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one HTTP reply with a Content-Length (or until close without one).
// A HEAD reply (head_only) ends with its header block.
inline std::string readReply(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                             bool head_only = false) {
  std::string out;
  char buf[65536];
  // One deadline covers the whole reply, unlike readUntilClose: each pass waits only for the time
  // that is left. On timeout, error or close the caller gets whatever has arrived.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = out.substr(0, end);
      // A HEAD reply may carry a Content-Length with no body after it, so this must come before
      // the length is looked at.
      if (head_only) return out;
      std::string lower;
      for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Searching with the preceding line break matches only at the start of a header line.
      // Lowering keeps offsets equal, so the position found in `lower` also fits `head`.
      std::size_t cl = lower.find("\r\ncontent-length:");
      if (cl != std::string::npos) {
        // 17 is the length of the searched text, line break and colon included; stoul skips the
        // space after it. With end = 100 and a length of 5, the reply is complete at 109 bytes,
        // and bytes beyond that are cut off.
        std::size_t len = std::stoul(head.substr(cl + 17));
        if (out.size() >= end + 4 + len) return out.substr(0, end + 4 + len);
      } else if (head.compare(0, 12, "HTTP/1.1 101") == 0) {
        // A 101 reply has no body and the connection stays open, so waiting for a close would use
        // up the timeout. Bytes already received behind the head are returned too.
        return out;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // Value of the first header with this name in any letter case, or "" when there is none. It
  // expects one space after the colon, as in "Name: value", and skips exactly that.
  std::string header(const std::string& name) const {
    std::string lname;
    for (char c : name) lname += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string n = line.substr(0, colon);
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == lname) return line.substr(colon + 2);
    }
    return "";
  }
  bool hasHeader(const std::string& name) const {
    // The leading line feed and trailing colon make the match cover a whole name: "length" does
    // not match "Content-Length:", and the status line is never matched.
    std::string lname = "\n";
    for (char c : name) lname += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lname += ":";
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(lname) != std::string::npos;
  }
};

// Splits at the first empty line. Without one the Reply keeps its defaults, so status 0 tells a
// test that no complete head arrived.
inline Reply parseReply(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

// The real server, started on a free loopback port; killed on destruction.
class ServerProcess {
 public:
  // nofile: a limit on open files for the server (0: inherited).
  // The free port is only free when it is looked up: with many tests at once
  // another process may take it first (a client's ephemeral port, another
  // server), and then this server ends at start while a connection to the
  // port may reach someone else. So a server counts as started once it has
  // said it listens and the port takes a connection; one that ended is
  // started again on another port.
  explicit ServerProcess(ChildEnv env = {}, const std::string& binary = ZANDREL_BINARY, int nofile = 0) {
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      child_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, withPort(env, port_, nofile));
      for (int i = 0; i < 1000 && child_->running(); ++i) {
        if (child_->outSoFar().find("listening on") != std::string::npos) {
          int fd = connectLoopback(port_);
          if (fd >= 0) {
            ::close(fd);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      last = child_->errSoFar();
      if (child_->running()) break;  // alive but not listening within 10 s
    }
    throw std::runtime_error("server did not start: " + last);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string stdoutText() const { return child_->outSoFar(); }
  std::string stderrText() const { return child_->errSoFar(); }

  // One request on a new connection; the raw request text is sent as given.
  std::string rawExchange(const std::string& request) const {
    int fd = connectLoopback(port_);
    sendAll(fd, request);
    // rfind with position 0 tests only the start of the text, so "HEAD " later in the request does
    // not count.
    std::string raw = readReply(fd, std::chrono::seconds(5), request.rfind("HEAD ", 0) == 0);
    ::close(fd);
    return raw;
  }
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra_headers = "") const {
    // extra_headers is pasted in as it stands, so each header in it must end with its own "\r\n",
    // as in "X-A: 1\r\n".
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\n" + extra_headers;
    // A POST announces its length even when the body is empty ("Content-Length: 0"); other methods
    // do so only with a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parseReply(rawExchange(req));
  }

 private:
  static ChildOptions withPort(ChildEnv env, int port, int nofile) {
    // The port goes in front of the caller's own entries, whose order stays as it was.
    env.insert(env.begin(), {"APP_PORT_WEB", std::to_string(port)});
    return {.env = std::move(env), .nofile = nofile};
  }

  int port_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace zandrel::testing
