// Upload counted as the peer's TCP acknowledges it: the framing arithmetic,
// and the reading of a real loopback socket whose peer does not read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "load/client_frames.h"
#include "load/stream_client.h"

namespace zandrel::load {
namespace {

TEST(UploadAcked, PayloadOfAStreamOfFrames) {
  constexpr std::uint64_t kFrame = 14 + kUploadMessage;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {14, 0},  // a header alone
      {15, 1},
      {kFrame - 1, kUploadMessage - 1},
      {kFrame, kUploadMessage},
      {kFrame + 14, kUploadMessage},
      {kFrame + 100, kUploadMessage + 86},
      {3 * kFrame, 3 * kUploadMessage},
  };
  for (const auto& [wire, payload] : cases) EXPECT_EQ(uploadPayloadOf(wire), payload) << wire;
}

// A connected loopback pair: {writer, reader}.
std::pair<int, int> socketPair(int reader_buffer) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &reader_buffer, sizeof reader_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {writer, reader};
}

// What the writer's kernel still holds is not counted; once the peer has
// read everything, every payload byte is.
TEST(UploadAcked, CountsWhatThePeerAcknowledgedOnly) {
  auto [writer, reader] = socketPair(65536);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  ::fcntl(writer, F_SETFL, O_NONBLOCK);
  StreamStats stats;
  stats.setProbe(::dup(writer));

  // Frames until the kernel takes no more: the peer reads nothing.
  const auto header = maskedBinaryHeader(kUploadMessage);
  std::vector<std::uint8_t> frame(header.begin(), header.end());
  frame.resize(header.size() + kUploadMessage, 0);
  std::uint64_t wire = 0;
  for (int i = 0; i < 10000; ++i) {
    ssize_t n =
        ::send(writer, frame.data() + wire % frame.size(), frame.size() - wire % frame.size(), 0);
    if (n <= 0) break;
    wire += static_cast<std::uint64_t>(n);
    stats.upload_wire.store(wire);
  }
  ASSERT_GT(wire, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t held = stats.uploadAcked();
  EXPECT_LT(held, uploadPayloadOf(wire));  // the writer's send buffer is not in it

  // The peer reads it all.
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (int i = 0; i < 10000 && got < wire; ++i) {
    ssize_t n = ::recv(reader, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ASSERT_EQ(got, wire);
  std::uint64_t acked = 0;
  for (int i = 0; i < 100 && acked < uploadPayloadOf(wire); ++i) {
    acked = stats.uploadAcked();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(acked, uploadPayloadOf(wire));
  EXPECT_GE(acked, held);
  stats.closeProbe();
  EXPECT_EQ(stats.uploadAcked(), acked);  // kept after the close
  ::close(writer);
  ::close(reader);
}

}  // namespace
}  // namespace zandrel::load
