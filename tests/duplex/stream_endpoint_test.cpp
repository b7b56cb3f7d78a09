// runStream in-process, on loopback, with a real Manager and shortened
// limits: the time bounds of a stream's writes.
#include "duplex/stream_endpoint.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "duplex/download_payload.h"
#include "duplex/stream_client.h"

namespace zandrel::duplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::clientFrame;
using testing::payloadWithin;
using testing::StreamClient;

// Accepts one connection on a strand of its own and runs the stream on it.
asio::awaitable<void> acceptOne(asio::ip::tcp::acceptor& acceptor, Manager& m, StreamUpgrade up,
                                StreamLimits limits, std::shared_ptr<std::atomic<int>> finished) {
  asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
  auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  asio::co_spawn(strand, runStream(m, std::move(socket), std::move(up), limits),
                 [finished](std::exception_ptr) { ++*finished; });
}

class StreamEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s;
    ASSERT_FALSE(manager_.start(4, &s));
    id_ = s.id;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    manager_.stop(id_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished_->load() < opened_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished_->load(), opened_) << "a stream outlived its session";
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Opens a stream with the given directions and reads its 101 answer.
  std::unique_ptr<StreamClient> open(const std::string& dir, StreamLimits limits) {
    http::Request req;
    req.method = "GET";
    req.raw_query = "id=" + id_ + "&dir=" + dir;
    for (auto [n, v] : {std::pair{"Host", "127.0.0.1"}, {"Connection", "Upgrade"},
                        {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
      req.headers.add(n, v);
    StreamUpgrade up = checkStreamRequest(manager_, req);
    EXPECT_TRUE(up.accepted);
    std::size_t answer_size = up.handshake.size();
    asio::co_spawn(ioc_, acceptOne(acceptor_, manager_, std::move(up), limits, finished_),
                   asio::detached);
    ++opened_;
    auto client = std::make_unique<StreamClient>(testing::connectLoopback(acceptor_.local_endpoint().port()));
    EXPECT_TRUE(client->readExact(answer_size));
    return client;
  }

  // Waits for the stream count to reach n (bounded).
  bool activeStreamsReach(std::int64_t n, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (manager_.snapshot().active_streams == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Manager manager_{SystemClock::instance()};
  std::string id_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
  int opened_ = 0;
};

TEST_F(StreamEndpointTest, StopCutsAStuckDownloadAfterItsGrace) {
  StreamLimits limits;
  limits.stop_grace = 500ms;
  auto client = open("dl", limits);
  std::this_thread::sleep_for(300ms);  // the peer reads nothing: the write is stuck
  ASSERT_EQ(manager_.snapshot().active_streams, 1);
  manager_.stop(id_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finished_->load(), 0) << "the message under way gets its grace";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (finished_->load() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished_->load(), 1) << "still writing long after the stop";
  EXPECT_TRUE(client->endsWithin(5s));
}

TEST_F(StreamEndpointTest, WriteWithoutProgressEndsTheStreamWhileTheSessionRuns) {
  StreamLimits limits;
  limits.stuck_write = 300ms;
  auto client = open("both", limits);
  EXPECT_TRUE(activeStreamsReach(1, 2s));
  EXPECT_TRUE(activeStreamsReach(0, 5s)) << "a write stuck for good must end the stream";
  EXPECT_TRUE(client->endsWithin(5s));
}

// Download is counted as the peer's kernel acknowledges it: never what
// waits in the host's send buffer, and to the byte, frame headers left out.
TEST_F(StreamEndpointTest, DownloadCountIsThePayloadThePeerReceived) {
  auto client = open("dl", {});
  std::int64_t taken = 0;  // read by the peer
  auto received = [&] {
    int queued = 0;
    ::ioctl(client->fd(), FIONREAD, &queued);
    return taken + queued;
  };
  // True once the count equals the payload the peer's kernel holds or took
  // and stays so for a while (the peer reads nothing meanwhile).
  auto count_settles = [&] {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    int equal_in_a_row = 0;
    while (std::chrono::steady_clock::now() < deadline && equal_in_a_row < 10) {
      std::this_thread::sleep_for(20ms);
      equal_in_a_row = manager_.snapshot().download_bytes == payloadWithin(received()) ? equal_in_a_row + 1 : 0;
    }
    return equal_in_a_row >= 10;
  };
  EXPECT_TRUE(count_settles()) << manager_.snapshot().download_bytes << " counted, " << received()
                               << " received";
  EXPECT_GT(manager_.snapshot().download_bytes, 0);
  EXPECT_LT(manager_.snapshot().download_bytes, kDownloadMessageSize) << "a message is not counted whole";

  // Across a message boundary.
  ASSERT_TRUE(client->readExact(6000000));
  taken += 6000000;
  EXPECT_TRUE(count_settles()) << manager_.snapshot().download_bytes << " counted, " << received()
                               << " received";

  // A peer that resets with data unread: the last count is what reached it.
  const std::int64_t last = payloadWithin(received());
  linger hard{1, 0};
  ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client.reset();
  EXPECT_TRUE(activeStreamsReach(0, 5s));
  EXPECT_EQ(manager_.snapshot().download_bytes, last);
}

// Regression: a send queue that grew while the peer took nothing counted as
// progress, so a peer that never reads was cut only after twice the limit.
TEST_F(StreamEndpointTest, NeverReadingPeerIsCutAtTheLimit) {
  StreamLimits limits;
  limits.stuck_write = 2s;
  const auto opened = std::chrono::steady_clock::now();
  auto client = open("dl", limits);
  EXPECT_TRUE(activeStreamsReach(1, 1s));
  EXPECT_TRUE(activeStreamsReach(0, 3500ms)) << "still open long after the limit";
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 2s);
  EXPECT_TRUE(client->endsWithin(5s));
}

TEST_F(StreamEndpointTest, SlowReaderIsNeverCut) {
  StreamLimits limits;
  limits.stuck_write = 500ms;
  auto client = open("dl", limits);
  // At most 10 MB/s for 2 s (less when the receive queue holds less): far
  // slower than the link, but always some progress.
  std::vector<char> buf(1 << 20);
  std::int64_t taken = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(client->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    ASSERT_NE(n, 0) << "the stream ended";
    if (n > 0) taken += n;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(manager_.snapshot().active_streams, 1);
  ASSERT_GT(taken, 0);
  // How much the reader got depends on how fast its receive window grew
  // (a loaded machine grows it slowly); whatever it got is counted.
  const std::int64_t payload = payloadWithin(taken);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (manager_.snapshot().download_bytes < payload && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(manager_.snapshot().download_bytes, payload);
}

// Without care, the zero-copy send of a peer that has gone away raises
// SIGPIPE, which ends the whole process.
TEST_F(StreamEndpointTest, PeerResetMidMessageEndsOnlyItsStream) {
  for (const char* dir : {"dl", "both"}) {
    auto client = open(dir, {});
    ASSERT_TRUE(client->readExact(100000));
    linger hard{1, 0};  // close with a reset, the server mid-write
    ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.reset();
    EXPECT_TRUE(activeStreamsReach(0, 5s)) << dir;
  }
}

TEST_F(StreamEndpointTest, AnswerThatCannotGoOutInTimeIsDroppedAndReadingGoesOn) {
  StreamLimits limits;
  limits.answer = 200ms;
  auto client = open("both", limits);
  std::this_thread::sleep_for(300ms);  // the download write now waits for the peer
  client->send(clientFrame(0x89, "late"));
  std::this_thread::sleep_for(500ms);  // the pong's time runs out
  client->send(clientFrame(0x82, std::string(1000, 'u')));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (manager_.snapshot().upload_bytes != 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(manager_.snapshot().upload_bytes, 1000);
  // The peer sees download messages only: no pong, no cut frame.
  for (int i = 0; i < 4; ++i) {
    auto f = client->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82);
    EXPECT_EQ(f->payload.size(), static_cast<std::size_t>(kDownloadMessageSize));
  }
}

}  // namespace
}  // namespace zandrel::duplex
