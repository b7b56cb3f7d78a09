// A raw WebSocket client for the stream tests: blocking loopback sockets,
// frames built by hand, every wait bounded by a poll timeout.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"

namespace zandrel::testing {

// A client frame: b0 is FIN/RSV/opcode, masked unless told otherwise.
inline std::string clientFrame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(b0));
  std::uint64_t n = payload.size();
  char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(key, 4);
  std::size_t start = out.size();
  out += payload;
  if (masked)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i % 4];
  return out;
}

inline std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + std::string(reason);
}

// The payload within the first `received` bytes of a download stream (after
// the 101 answer): every message is a 10-byte header and 4 MiB of payload.
inline std::int64_t payloadWithin(std::int64_t received) {
  constexpr std::int64_t kPayload = 4194304, kFrame = 10 + kPayload;
  return received / kFrame * kPayload + std::max<std::int64_t>(0, received % kFrame - 10);
}

// A server frame as read: first byte and payload.
struct ServerFrame {
  std::uint8_t b0 = 0;
  std::string payload;
};

class StreamClient {
 public:
  explicit StreamClient(int fd) : fd_(fd) {}
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  int fd() const { return fd_; }
  void send(const std::string& bytes) { sendAll(fd_, bytes); }

  // Exactly n bytes, or nullopt when the connection ends or `timeout` passes.
  // The whole read's limit is generous: a 4 MiB message through a
  // ThreadSanitizer build on a busy machine has taken more than 5 s.
  std::optional<std::string> readExact(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      if (!waitReadable(deadline)) return std::nullopt;
      std::string chunk(std::min<std::size_t>(n - out.size(), 1 << 20), '\0');
      ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (got <= 0) return std::nullopt;
      out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return out;
  }

  // One server frame (unmasked, lengths of every form).
  std::optional<ServerFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto head = readExact(2, timeout);
    if (!head) return std::nullopt;
    ServerFrame f;
    f.b0 = static_cast<std::uint8_t>((*head)[0]);
    std::uint64_t len = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
    if (len >= 126) {
      auto ext = readExact(len == 126 ? 2 : 8, timeout);
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    auto payload = readExact(static_cast<std::size_t>(len), timeout);
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    return f;
  }

  // True when the server ends the connection (EOF or reset) within `timeout`
  // without sending anything else; `extra` receives what it did send.
  bool endsWithin(std::chrono::milliseconds timeout, std::string* extra = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      if (!waitReadable(deadline)) return false;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return true;
      if (extra) extra->append(buf, static_cast<std::size_t>(got));
    }
  }

  // Drains whatever arrives for `d`; returns the byte count.
  std::size_t drainFor(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::size_t total = 0;
    std::vector<char> buf(1 << 20);
    while (waitReadable(deadline)) {
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
    return total;
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_;
};

}  // namespace zandrel::testing
