// A loopback TCP relay in front of the server that spoils streams on
// purpose. In the mode `first_two`, the first stream connection is cut after
// some download bytes and the second is refused with the server's own 404;
// in the mode `every_stream`, every stream connection is cut after some
// download bytes. Everything else is relayed as is.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace zandrel::testing {

class CuttingProxy {
 public:
  enum class Mode { first_two, every_stream };

  CuttingProxy(int target_port, std::size_t cut_after, Mode mode = Mode::first_two)
      : target_port_(target_port), cut_after_(cut_after), mode_(mode) {
    port_ = freePort();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    acceptor_ = std::thread(&CuttingProxy::acceptLoop, this);
  }
  ~CuttingProxy() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      relays_.emplace_back(&CuttingProxy::relay, this, fd);
    }
  }

  void relay(int client) {
    // The request head decides what becomes of the connection.
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    int stream = -1;
    if (head.rfind("GET /api/test/stream", 0) == 0) stream = streams_++;
    const bool cut = stream == 0 || (mode_ == Mode::every_stream && stream >= 0);
    if (stream == 1 && mode_ == Mode::first_two) {
      sendAll(client,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 18\r\n\r\nsession not found\n");
      ::close(client);
      return;
    }
    int server = connectLoopback(target_port_);
    sendAll(server, head);
    std::size_t down = 0;
    bool open = server >= 0;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        sendAll(i == 0 ? server : client, std::string(buf, static_cast<std::size_t>(n)));
        if (i == 1) down += static_cast<std::size_t>(n);
      }
      if (cut && down >= cut_after_) open = false;
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (server >= 0) ::close(server);
  }

  int target_port_;
  std::size_t cut_after_;
  Mode mode_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> streams_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;  // guarded by mu_
};

}  // namespace zandrel::testing
