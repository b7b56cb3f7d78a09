// StreamConnection on its own, on loopback: what it reports as delivered.
#include "duplex/stream_connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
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
    ioc.stop();
    io.join();
  }
}

}  // namespace
}  // namespace zandrel::duplex
