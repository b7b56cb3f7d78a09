#include "common/socket_discard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/server_process.h"

namespace zandrel {
namespace {

// A connected TCP pair on loopback: what is dropped must come off a real
// receive queue, where the kernel skips the copy.
struct TcpPair {
  int sender = -1, receiver = -1;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << errno;
    }
    sender = testing::connectLoopback(ntohs(a.sin_port));
    if (sender < 0) ADD_FAILURE() << "connect: " << errno;
    receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~TcpPair() {
    ::close(sender);
    ::close(receiver);
  }
  void waitReadable() const {
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i * 7);
  return v;
}

TEST(DiscardFromSocket, DropsAtMostTheScratchAndLeavesTheRestInPlace) {
  TcpPair pair;
  const auto dropped = pattern(50000, 1);
  const auto kept = pattern(100, 9);
  ASSERT_EQ(::send(pair.sender, dropped.data(), dropped.size(), 0), 50000);
  ASSERT_EQ(::send(pair.sender, kept.data(), kept.size(), 0), 100);

  // Nothing is copied into the scratch; what matters is how much came off.
  std::vector<std::uint8_t> scratch(16384, 0xEE);
  std::size_t total = 0;
  while (total < dropped.size()) {
    pair.waitReadable();
    const std::size_t want = std::min(scratch.size(), dropped.size() - total);
    DiscardResult r = discardFromSocket(pair.receiver, std::span(scratch).first(want));
    ASSERT_EQ(r.error, 0);
    ASSERT_FALSE(r.eof);
    ASSERT_GT(r.moved, 0u);
    ASSERT_LE(r.moved, want);
    total += r.moved;
  }
  EXPECT_EQ(total, dropped.size());

  // The bytes behind the dropped ones are read whole and in order.
  std::vector<std::uint8_t> got(kept.size());
  pair.waitReadable();
  ASSERT_EQ(::recv(pair.receiver, got.data(), got.size(), MSG_WAITALL), 100);
  EXPECT_EQ(got, kept);

  // An empty queue says so without waiting; the peer's end is an EOF.
  EXPECT_EQ(discardFromSocket(pair.receiver, scratch).error, EAGAIN);
  ::shutdown(pair.sender, SHUT_WR);
  pair.waitReadable();
  DiscardResult end = discardFromSocket(pair.receiver, scratch);
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(end.moved, 0u);
}

}  // namespace
}  // namespace zandrel
