/*
 * Checks three stages of round-trip figures: reading them from a socket, gathering those of one
 * session, and reducing them to one figure per direction. Made-up readings in microseconds go from
 * a cell's publish() through the board's collect() to aggregateRtt, which answers in milliseconds.
 * The last test uses a real loopback connection, so it checks only signs and order, not exact
 * values.
 */
#include "duplex/tcp_readings.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/emulation.h"
#include "support/server_process.h"

namespace zandrel::duplex {
namespace {

// The flags say download, then upload; the numbers are the send-side estimate, the receive-side
// one and the minimum, where 0 means no estimate yet.
StreamReadings dl(std::uint32_t rtt, std::uint32_t min = 0) {
  return {true, false, {rtt, 0, min}, {}, {}};
}
StreamReadings ul(std::uint32_t rcv, std::uint32_t min = 0) {
  return {false, true, {0, rcv, min}, {}, {}};
}
StreamReadings both(std::uint32_t rtt, std::uint32_t rcv, std::uint32_t min) {
  return {true, true, {rtt, rcv, min}, {}, {}};
}

TEST(AggregateRtt, MediansPerDirectionSmallestMinimumOmittedWithoutValue) {
  using O = std::optional<double>;
  struct Case {
    const char* name;
    std::vector<StreamReadings> streams;
    // Expected milliseconds; nullopt where no stream had a value, which differs from 0.0: 49 us is
    // an estimate that rounds to 0.0.
    O down, up, idle;
  } cases[] = {
      {"no stream", {}, std::nullopt, std::nullopt, std::nullopt},
      {"no estimate yet", {both(0, 0, 0)}, std::nullopt, std::nullopt, std::nullopt},
      {"odd count: the middle one", {dl(30000), dl(1000), dl(20000)}, 20.0, std::nullopt, std::nullopt},
      {"even count: the mean of the middle two", {dl(1000), dl(4000), dl(2000), dl(9000)}, 3.0,
       std::nullopt, std::nullopt},
      {"each direction from its own streams and field",
       {dl(8000, 600), ul(12000, 900), both(4000, 2000, 700)}, 6.0, 7.0, 0.6},
      {"a stream without an estimate does not count", {dl(0), dl(5000), ul(0)}, 5.0, std::nullopt,
       std::nullopt},
      {"one decimal of a millisecond", {both(12345, 49, 51)}, 12.3, 0.0, 0.1},
  };
  // In the mixed case, downloads of 8000 and 4000 us give 6.0, uploads of 12000 and 2000 give 7.0,
  // and the smallest minimum, 600, gives 0.6.
  for (const Case& c : cases) {
    RttFigures f = aggregateRtt(c.streams);
    EXPECT_EQ(f.download_ms, c.down) << c.name;
    EXPECT_EQ(f.upload_ms, c.up) << c.name;
    EXPECT_EQ(f.idle_ms, c.idle) << c.name;
  }
}

TEST(ReadingBoard, CollectsOneSessionAndAsksItsStreamsForMore) {
  ReadingBoard board;
  auto a = std::make_shared<ReadingCell>(), b = std::make_shared<ReadingCell>();
  auto c = std::make_shared<ReadingCell>();
  a->publish({1000, 0, 0});
  b->publish({3000, 0, 0});
  c->publish({9000, 0, 0});
  int asked_a = 0, asked_c = 0;
  auto ea = board.enroll("s1", true, false, a, [&] { ++asked_a; });
  auto eb = board.enroll("s1", true, false, b, {});
  auto ec = board.enroll("s0", true, false, c, [&] { ++asked_c; });  // an earlier session's

  // The mean of 1 and 3 ms; the other session's 9 ms would make the median 3.0.
  EXPECT_EQ(aggregateRtt(board.collect("s1")).download_ms, 2.0);
  EXPECT_EQ(asked_a, 1);
  EXPECT_EQ(asked_c, 0);

  eb.reset();  // the stream ended: never read again
  // The cell outlives its enrollment, so publishing still works but must no longer count.
  b->publish({100000, 0, 0});
  EXPECT_EQ(aggregateRtt(board.collect("s1")).download_ms, 1.0);
  {
    // The moved-to enrollment now holds the place on the board and gives it up at the end of this
    // scope.
    ReadingBoard::Enrollment moved = std::move(ea);
  }
  EXPECT_TRUE(board.collect("s1").empty());
  // Only the other session's stream is still enrolled.
  EXPECT_EQ(board.size(), 1u);
}

TEST(ReadTcpRtt, RealLoopbackConnectionHasEstimatesAndOtherDescriptorsNone) {
  ZANDREL_SKIP_IF_EMULATED("qemu-user hands back only an int of TCP_INFO");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  TcpRtt none = readTcpRtt(sv[0]);
  EXPECT_EQ(none.rtt_us, 0u);
  EXPECT_EQ(none.min_rtt_us, 0u);
  ::close(sv[0]);
  ::close(sv[1]);

  // A listener of our own on loopback, data both ways.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = testing::connectLoopback(ntohs(addr.sin_port));
  ASSERT_GE(client, 0);
  int server = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string block(65536, 'x');
  char buf[65536];
  for (int i = 0; i < 20; ++i) {
    // One thread plays both ends, so both blocks must fit in the socket buffers before either is
    // read.
    testing::sendAll(server, block);
    testing::sendAll(client, block);
    for (int got = 0; got < 65536;) got += static_cast<int>(::recv(client, buf, sizeof buf, 0));
    for (int got = 0; got < 65536;) got += static_cast<int>(::recv(server, buf, sizeof buf, 0));
  }
  TcpRtt r = readTcpRtt(server);
  EXPECT_GT(r.rtt_us, 0u);
  EXPECT_GT(r.min_rtt_us, 0u);
  EXPECT_LE(r.min_rtt_us, r.rtt_us + 1000);
  // The receive-side estimate needs incoming data, which is why the client sends too.
  EXPECT_GT(r.rcv_rtt_us, 0u);
  ::close(client);
  ::close(server);
  ::close(lfd);
}

}  // namespace
}  // namespace zandrel::duplex
