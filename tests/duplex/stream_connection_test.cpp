// StreamConnection on its own, on loopback: what it reports as delivered.
#include "duplex/stream_connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <thread>

#include "duplex/stream_client.h"
#include "duplex/download_payload.h"
#include "duplex/stream_upgrade.h"
#include "ws/protocol.h"

namespace zandrel::duplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> writeMessages(std::shared_ptr<StreamConnection> conn, int payload_file) {
  static const auto kHeader = ws::binaryHeader64(kDownloadMessageSize);
  co_await conn->writeAll("handshake answer\r\n\r\n");
  // More than the client's reads plus both sockets' buffers can hold: a
  // message stays under way, so the grid keeps reporting until the end.
  for (int i = 0; i < 8; ++i)
    if (!co_await conn->writeMessage(kHeader, downloadPayload(), payload_file)) co_return;
}

// The zero-copy path and the gathered fallback count alike: the payload the
// peer's kernel took, to the byte, leaving out the handshake and the frame
// headers.
TEST(StreamConnectionDelivery, BothWritePathsCountThePayloadThePeerReceived) {
  for (int file : {downloadPayloadFile(), -1}) {
    SCOPED_TRACE(file < 0 ? "gathered write" : "sendfile");
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    testing::StreamClient client(testing::connectLoopback(acceptor.local_endpoint().port()));
    asio::ip::tcp::socket server(ioc);
    acceptor.accept(server);
    auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
    auto conn = std::make_shared<StreamConnection>(std::move(server), StreamLimits{},
                                                   [counted](std::int64_t n) { *counted += n; });
    asio::co_spawn(ioc, writeMessages(conn, file), asio::detached);
    conn.reset();
    std::thread io([&] { ioc.run(); });
    // Stopped and joined on every way out, a failed assertion's too.
    struct Joined {
      asio::io_context& ioc;
      std::thread& io;
      ~Joined() {
        ioc.stop();
        io.join();
      }
    } joined{ioc, io};

    ASSERT_TRUE(client.readExact(20));  // the handshake answer
    std::int64_t taken = 0;
    auto settles = [&] {
      for (int i = 0, equal = 0; i < 1000; ++i) {  // up to 10 s: sanitizer builds are slow
        std::this_thread::sleep_for(10ms);
        int queued = 0;
        ::ioctl(client.fd(), FIONREAD, &queued);
        equal = *counted == testing::payloadWithin(taken + queued) ? equal + 1 : 0;
        if (equal == 10) return true;
      }
      return false;
    };
    EXPECT_TRUE(settles()) << *counted;
    ASSERT_TRUE(client.readExact(5000000));  // across the first message's end
    taken += 5000000;
    EXPECT_TRUE(settles()) << *counted;
  }
}

// The trailing direction's turn grows by what it trails, up to four times
// kTurnBytes; a reader that leads gets a shorter turn, never under a
// quarter; a write that leads keeps a whole one.
TEST(StreamConnectionTurns, TheTrailingDirectionGetsTheLongerTurn) {
  constexpr std::uint64_t kT = kTurnBytes;
  const struct {
    std::uint64_t written, read;
    std::size_t write_turn, read_turn;
  } cases[] = {
      {0, 0, kT, kT},
      {5 * kT, 5 * kT, kT, kT},
      {0, kT / 2, kT + kT / 2, kT / 2},
      {0, 100 * kT, 4 * kT, kT / 4},  // long behind: at most four turns' bytes, a reader at least a quarter
      {kT / 2, 0, kT, kT + kT / 2},
      {100 * kT, 0, kT, 4 * kT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeTurnBytes(c.written, c.read), c.write_turn) << c.written << " / " << c.read;
    EXPECT_EQ(readTurnBytes(c.read, c.written), c.read_turn) << c.written << " / " << c.read;
  }
}

// Counts the strand's turns that come between the start and the end of one
// message write.
struct TurnCount {
  bool writing = true;
  bool written = false;
  int turns = 0;
};

asio::awaitable<void> writeOne(std::shared_ptr<StreamConnection> conn, std::span<const std::uint8_t> payload,
                               int payload_file, std::shared_ptr<TurnCount> t) {
  static const auto kHeader = ws::binaryHeader64(payload.size());
  t->written = co_await conn->writeMessage(kHeader, payload, payload_file);
  t->writing = false;
}

asio::awaitable<void> countTurns(std::shared_ptr<TurnCount> t) {
  while (t->writing) {
    ++t->turns;
    co_await yieldTurn();
  }
}

// On a stream that also reads, a message that the socket takes whole at
// once still gives the strand up after every kTurnBytes, in both write
// paths: the stream's reader (here a task that only counts its turns)
// never waits behind the whole message. Regression: the write ran until the
// socket would block, and a reader short of CPU got one turn per send
// buffer written.
TEST(StreamConnectionTurns, AMessageWriteGivesTheStrandUpEveryTurn) {
  constexpr std::size_t kPayload = 4 * kTurnBytes;
  for (int file : {downloadPayloadFile(), -1}) {
    SCOPED_TRACE(file < 0 ? "gathered write" : "sendfile");
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    testing::StreamClient client(testing::connectLoopback(acceptor.local_endpoint().port()));
    asio::ip::tcp::socket server(ioc);
    acceptor.accept(server);
    // Room for the whole message in the kernel, so that the write never has
    // to wait for the peer (which reads nothing until the end).
    const int room = 8 << 20;
    if (::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      GTEST_SKIP() << "SO_SNDBUFFORCE needs CAP_NET_ADMIN";
    auto conn = std::make_shared<StreamConnection>(std::move(server), StreamLimits{});
    conn->takeTurnsWithReader(false);
    auto t = std::make_shared<TurnCount>();
    asio::co_spawn(ioc, writeOne(conn, downloadPayload().first(kPayload), file, t), asio::detached);
    asio::co_spawn(ioc, countTurns(t), asio::detached);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (t->writing && std::chrono::steady_clock::now() < end) ioc.run_one_for(100ms);
    EXPECT_TRUE(t->written);
    // The message is four turns' bytes; written in one turn, at most two
    // counts would fit around it.
    EXPECT_GE(t->turns, 3);
    EXPECT_TRUE(client.readExact(10 + kPayload));
    conn->close();
    ioc.restart();
    ioc.run_for(1s);
  }
}

}  // namespace
}  // namespace zandrel::duplex
