// The session's snapshot pushed on a stream that asks for it (push=1): the
// connection's write turn that the pushes share with messages and answers,
// then the real server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "duplex/download_payload.h"
#include "duplex/stream_connection.h"
#include "duplex/stream_live.h"
#include "ws/protocol.h"

namespace zandrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using duplex::StreamConnection;
using testing::StreamClient;

constexpr std::int64_t kMessage = 4194304;

// ---- The write turn, on a connection of its own ----

// What the writers got, set on the io thread, read once it is joined or the
// flag says so.
struct Outcome {
  std::atomic<int> messages_written{0};
  std::atomic<bool> messages_done{false};
  std::atomic<bool> frame_sent{false};
  std::atomic<bool> frame_done{false};
  std::atomic<int> answer{-1};
};

constexpr std::size_t kSmallMessage = 1 << 20;

asio::awaitable<void> twoMessages(std::shared_ptr<StreamConnection> conn, std::shared_ptr<Outcome> o) {
  static const auto kHeader = ws::binaryHeader64(kSmallMessage);
  for (int i = 0; i < 2; ++i)
    if (co_await conn->writeMessage(kHeader, duplex::downloadPayload().first(kSmallMessage))) ++o->messages_written;
  o->messages_done = true;
}

asio::awaitable<void> oneFrame(std::shared_ptr<StreamConnection> conn, std::size_t size,
                               StreamConnection::TimerClock::time_point deadline,
                               std::shared_ptr<Outcome> o) {
  o->frame_sent = co_await conn->writeFrame([size] { return ws::textFrame(std::string(size, 'j')); }, deadline);
  o->frame_done = true;
}

asio::awaitable<void> onePong(std::shared_ptr<StreamConnection> conn, std::shared_ptr<Outcome> o) {
  static constexpr std::string_view kPong("\x8A\x01p", 3);
  auto r = co_await conn->writeAnswer(kPong, StreamConnection::TimerClock::now(), false);
  o->answer = static_cast<int>(r);
}

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return flag;
}

// A connection to a client whose buffers are small, so that a write stays
// under way until the client reads; its io_context runs on a thread of its
// own until the rig is gone.
struct Rig {
  explicit Rig(duplex::StreamLimits limits) {
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    client = std::make_unique<StreamClient>(testing::connectLoopback(acceptor.local_endpoint().port()));
    asio::ip::tcp::socket server(ioc);
    acceptor.accept(server);
    const int small = 65536;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conn = std::make_shared<StreamConnection>(std::move(server), limits);
    io = std::thread([this] { ioc.run(); });
  }
  ~Rig() {
    asio::post(ioc, [c = conn] { c->close(); });
    std::this_thread::sleep_for(50ms);  // the close's wake-ups run their course
    ioc.stop();
    io.join();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::unique_ptr<StreamClient> client;
  std::shared_ptr<StreamConnection> conn;
  std::thread io;
};

// Three writers at once: a message under way, then a pushed frame and a pong
// waiting behind it. Each gets the turn in the order it asked, or its own
// deadline's end; one that gave up takes no other's place. Regression: the
// turn had a single waiter's place, so the pong took the frame's, and the
// frame's deadline then struck the pong's off: the pong waited out its limit
// with the turn free, and a frame with time to spare was never sent.
TEST(StreamPushTurn, WaitersTakeTheTurnInOrderAndOneThatGivesUpLeavesTheRest) {
  struct Case {
    const char* name;
    std::chrono::milliseconds frame_wait;
    std::vector<std::uint8_t> order;  // first bytes of the frames as the client reads them
  };
  for (const Case& c : {Case{"the frame gives up", 150ms, {0x82, 0x8A, 0x82}},
                        Case{"all wait", 5000ms, {0x82, 0x81, 0x8A, 0x82}}}) {
    SCOPED_TRACE(c.name);
    duplex::StreamLimits limits;
    limits.answer = 5s;
    Rig rig(limits);
    auto o = std::make_shared<Outcome>();
    asio::co_spawn(rig.ioc, twoMessages(rig.conn, o), asio::detached);
    std::this_thread::sleep_for(100ms);  // the first message fills the buffers
    asio::co_spawn(rig.ioc, oneFrame(rig.conn, 100, StreamConnection::TimerClock::now() + c.frame_wait, o),
                   asio::detached);
    std::this_thread::sleep_for(50ms);
    asio::co_spawn(rig.ioc, onePong(rig.conn, o), asio::detached);
    std::this_thread::sleep_for(300ms);  // past the short deadline

    std::vector<std::uint8_t> order;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      auto f = rig.client->readFrame(10s);
      ASSERT_TRUE(f) << "frame " << i;
      order.push_back(f->b0);
    }
    EXPECT_EQ(order, c.order);
    ASSERT_TRUE(waitFor(o->messages_done, 5s));
    ASSERT_TRUE(waitFor(o->frame_done, 5s));
    EXPECT_EQ(o->messages_written, 2);
    EXPECT_EQ(o->frame_sent, c.frame_wait > 1s);
    EXPECT_EQ(o->answer, static_cast<int>(StreamConnection::AnswerResult::sent));
    EXPECT_EQ(rig.client->drainFor(100ms), 0u);
  }
}

// A frame that the peer takes nothing of is cut as a message would be, by
// the stuck-write limit or by the grace after the session's end, instead of
// holding the turn (and the download behind it) until TCP gives up.
TEST(StreamPushTurn, AFrameThePeerDoesNotTakeIsCutLikeAMessage) {
  for (bool at_stop : {false, true}) {
    SCOPED_TRACE(at_stop ? "the session's end" : "stuck write");
    duplex::StreamLimits limits;
    if (at_stop)
      limits.stop_grace = 200ms;
    else
      limits.stuck_write = 300ms;
    Rig rig(limits);
    auto o = std::make_shared<Outcome>();
    // Far more than both sockets' buffers; the client never reads.
    asio::co_spawn(rig.ioc, oneFrame(rig.conn, 8 << 20, StreamConnection::TimerClock::now() + 1s, o),
                   asio::detached);
    if (at_stop) {
      std::this_thread::sleep_for(100ms);
      asio::post(rig.ioc, [conn = rig.conn] { conn->sessionEnded(); });
    }
    ASSERT_TRUE(waitFor(o->frame_done, 5s)) << "the frame's write was never cut";
    EXPECT_FALSE(o->frame_sent);
    asio::co_spawn(rig.ioc, twoMessages(rig.conn, o), asio::detached);
    ASSERT_TRUE(waitFor(o->messages_done, 5s));
    EXPECT_EQ(o->messages_written, 0) << "a message after a cut frame";
  }
}

// ---- On the real server ----

std::string count(std::int64_t received) { return testing::clientFrame(0x81, std::to_string(received)); }

// A push's JSON, checked for the session's id and "running".
json::object pushed(const std::string& text, const std::string& id) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  if (ec || !v.is_object()) return {};
  const json::object& o = v.as_object();
  auto text_of = [&o](const char* key) {
    return o.contains(key) && o.at(key).is_string() ? std::string(o.at(key).as_string()) : std::string();
  };
  EXPECT_EQ(text_of("id"), id) << text;
  EXPECT_EQ(text_of("state"), "running") << text;
  return o;
}

std::int64_t figure(const json::object& o, const char* key) {
  return o.contains(key) && o.at(key).is_int64() ? o.at(key).as_int64() : -1;
}

// The first byte of each frame in `bytes`, the last of which may be cut short.
std::vector<std::uint8_t> frameStarts(const std::string& bytes) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    out.push_back(static_cast<std::uint8_t>(bytes[at]));
    std::uint64_t len = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (len >= 126) {
      head += len == 126 ? 2 : 8;
      if (at + head > bytes.size()) break;
      len = 0;
      for (std::size_t i = at + 2; i < at + head; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    at += head + len;
  }
  return out;
}

class StreamPushTest : public ::testing::Test {
 protected:
  testing::LiveServer live_;
};

// A download stream with a one-message window, counting each message: the
// pushes come between whole messages, about twice a second, and each one's
// download figure is what the client had read before it, less at most the
// message the host had not yet been told of (it counts what the peer's TCP
// acknowledged, of messages written before the push).
TEST_F(StreamPushTest, DownloadCarriesTheSnapshotBetweenWholeMessages) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=dl&window=" + std::to_string(kMessage) + "&push=1");
  std::int64_t read = 0;
  int pushes = 0;
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  for (int frames = 0; frames < 100000 && std::chrono::steady_clock::now() < end; ++frames) {
    auto f = s->readFrame(10s);
    ASSERT_TRUE(f) << "after " << read << " bytes and " << pushes << " pushes";
    if (f->b0 == 0x82) {
      ASSERT_EQ(f->payload.size(), static_cast<std::size_t>(kMessage));
      read += kMessage;
      s->send(count(read));
      continue;
    }
    ASSERT_EQ(f->b0, 0x81) << "neither a whole message nor a push";
    ++pushes;
    const json::object o = pushed(f->payload, id);
    const std::int64_t download = figure(o, "download_bytes");
    EXPECT_LE(download, read) << "push " << pushes;
    EXPECT_GE(download, read - kMessage) << "push " << pushes;
  }
  EXPECT_GE(pushes, 3);
  EXPECT_LE(pushes, 8) << "pushed more often than twice a second";
  EXPECT_GT(read, 0);
}

// An upload stream hears the snapshot too, with its own upload in it.
TEST_F(StreamPushTest, UploadStreamHearsItsUploadCounted) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=ul&push=1");
  const std::int64_t uploaded = 8 * 100000;
  for (int i = 0; i < 8; ++i) s->send(testing::clientFrame(0x82, std::string(100000, 'u')));
  int pushes = 0;
  std::int64_t last = -1;
  for (; pushes < 10 && last != uploaded; ++pushes) {
    auto f = s->readFrame(2s);
    ASSERT_TRUE(f) << "push " << pushes;
    ASSERT_EQ(f->b0, 0x81);
    last = figure(pushed(f->payload, id), "upload_bytes");
  }
  EXPECT_EQ(last, uploaded) << "after " << pushes << " pushes";
}

// A stream that does not ask hears no text, on any direction, also when it
// asks with another value.
TEST_F(StreamPushTest, StreamsThatDoNotAskGetNoText) {
  std::string id = live_.startSession();
  auto dl = live_.openStream("id=" + id + "&dir=dl");
  auto both = live_.openStream("id=" + id + "&dir=both&push=0");
  auto ul = live_.openStream("id=" + id + "&dir=ul&push=true");
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < end; ++i) {
    for (StreamClient* s : {dl.get(), both.get()}) {
      auto f = s->readFrame(10s);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->b0, 0x82) << (s == dl.get() ? "dl" : "both");
    }
  }
  EXPECT_EQ(ul->drainFor(100ms), 0u);
}

// Once the session stops, a pushing stream ends promptly with no further
// push: a download one with only what was under way, an upload one with
// nothing. The stop is sent just after a push, so that the next one is
// nearly a period away.
TEST_F(StreamPushTest, StreamEndsAfterTheStopWithNoFurtherPush) {
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "dl" : "ul");
    std::string id = live_.startSession();
    auto s = live_.openStream("id=" + id +
                              (download ? "&dir=dl&push=1&window=" + std::to_string(kMessage) : "&dir=ul&push=1"));
    std::int64_t read = 0;
    bool pushed_once = false;
    for (int i = 0; i < 50 && !pushed_once; ++i) {
      auto f = s->readFrame(10s);
      ASSERT_TRUE(f);
      pushed_once = f->b0 == 0x81;
      if (!pushed_once) s->send(count(read += kMessage));
    }
    ASSERT_TRUE(pushed_once);
    live_.stopSession(id);
    std::string rest;
    EXPECT_TRUE(s->endsWithin(1500ms, &rest));
    for (std::uint8_t b0 : frameStarts(rest)) {
      EXPECT_EQ(b0, 0x82) << "a frame after the stop";
    }
    if (!download) {
      EXPECT_EQ(rest, "");
    }
  }
}

}  // namespace
}  // namespace zandrel
