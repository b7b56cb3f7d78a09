// The ceiling on open streams: places are taken before the upgrade, exactly
// under concurrent callers, and given back when the stream, or the request
// that never became one, is gone. Last, the real server at its ceiling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cfg/limits.h"
#include "duplex/manager.h"
#include "duplex/stream_live.h"
#include "duplex/stream_upgrade.h"

namespace zandrel::duplex {
namespace {

using namespace std::chrono_literals;

http::Request upgradeRequest(const std::string& query, const char* upgrade = "websocket") {
  http::Request req;
  req.method = "GET";
  req.raw_query = query;
  for (auto [n, v] : {std::pair{"Host", "127.0.0.1"}, {"Connection", "Upgrade"},
                      {"Upgrade", upgrade}, {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
    req.headers.add(n, v);
  return req;
}

class StreamCeilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s;
    ASSERT_FALSE(m_.start(1, &s));
    id_ = s.id;
  }
  StreamUpgrade check(const std::string& dir = "both") {
    return checkStreamRequest(m_, upgradeRequest("id=" + id_ + "&dir=" + dir));
  }

  FakeClock clock_;
  Manager m_{clock_, std::chrono::seconds(5), systemRandom, 3};
  std::string id_;
};

TEST_F(StreamCeilingTest, RefusedWith503OncePlacesAreTakenAndFreeAgainWhenOneGoes) {
  std::vector<StreamUpgrade> held;
  for (const char* dir : {"both", "dl", "x"}) {  // every kind of stream takes a place
    held.push_back(check(dir));
    ASSERT_TRUE(held.back().accepted) << dir;
  }
  EXPECT_EQ(m_.streamSlotsHeld(), 3);

  StreamUpgrade refused = check("ul");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.refusal.status, 503);
  EXPECT_EQ(refused.refusal.body, "too many streams\n");
  EXPECT_EQ(refused.refusal.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.refusal.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(refused.handshake.empty());

  // Requests refused for other reasons answer as before and take no place.
  EXPECT_EQ(checkStreamRequest(m_, upgradeRequest("id=other")).refusal.status, 404);
  EXPECT_EQ(checkStreamRequest(m_, upgradeRequest("id=" + id_, "h2c")).refusal.status, 400);

  // A copy (as the stream's own tasks hold) keeps the place; the last one
  // gives it back.
  StreamUpgrade copy = held[0];
  held.erase(held.begin());
  EXPECT_FALSE(check().accepted);
  copy = StreamUpgrade{};
  EXPECT_EQ(m_.streamSlotsHeld(), 2);
  StreamUpgrade again = check();
  EXPECT_TRUE(again.accepted);

  // The ceiling is per process, not per session: a new session finds the
  // places of the old one's streams still held.
  ASSERT_FALSE(m_.stop(id_));
  Session s;
  ASSERT_FALSE(m_.start(1, &s));
  id_ = s.id;
  EXPECT_EQ(check().refusal.status, 503);
  held.clear();
  again = StreamUpgrade{};
  EXPECT_EQ(m_.streamSlotsHeld(), 0);
  EXPECT_TRUE(check().accepted);
  EXPECT_EQ(m_.streamSlotsHeld(), 0) << "a record that never became a stream gave its place back";
}

TEST(StreamSlots, ExactUnderConcurrentCallers) {
  FakeClock clock;
  constexpr int kCeiling = 5, kThreads = 8, kRounds = 2000;
  Manager m(clock, std::chrono::seconds(5), systemRandom, kCeiling);
  std::atomic<int> inside{0}, most{0}, granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        StreamSlot slot = m.reserveStream();
        if (!slot) continue;
        ++granted;
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kCeiling);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(m.streamSlotsHeld(), 0);

  // All at once, none given back: exactly the ceiling is granted.
  std::vector<StreamSlot> slots(kThreads * 2);
  go = false;
  threads.clear();
  for (int t = 0; t < kThreads * 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      slots[static_cast<std::size_t>(t)] = m.reserveStream();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int held = 0;
  for (auto& s : slots) held += s != nullptr;
  EXPECT_EQ(held, kCeiling);
  EXPECT_EQ(m.streamSlotsHeld(), kCeiling);
}

TEST(StreamSlots, OutliveTheManager) {
  FakeClock clock;
  StreamSlot slot;
  {
    Manager m(clock, std::chrono::seconds(5), systemRandom, 1);
    slot = m.reserveStream();
    ASSERT_TRUE(slot);
  }
  slot.reset();  // gives its place back to a counter that outlives the manager
}

// Opens an upload stream (which notices at once when its peer goes);
// nullptr when the server answers anything but 101.
std::unique_ptr<zandrel::testing::StreamClient> tryOpen(zandrel::testing::LiveServer& live,
                                                        const std::string& id, int* status) {
  auto client = std::make_unique<zandrel::testing::StreamClient>(
      zandrel::testing::connectLoopback(live.port()));
  client->send(live.upgradeRequest("id=" + id + "&dir=ul"));
  zandrel::testing::Reply r = zandrel::testing::parseReply(zandrel::testing::readReply(client->fd()));
  *status = r.status;
  if (r.status != 101) return nullptr;
  return client;
}

// The real server at the process's ceiling: two consoles of 64 threads fit,
// the next stream is refused with 503 before any upgrade, and a place that
// frees up is taken again.
TEST(StreamCeilingServer, RefusesTheStreamBeyondTheCeiling) {
  static_assert(limits::kMaxOpenStreams >= 128, "two consoles of 64 threads must fit");
  zandrel::testing::LiveServer live;
  std::string id = live.startSession(1);  // threads do not limit the streams
  std::vector<std::unique_ptr<zandrel::testing::StreamClient>> open;
  int status = 0;
  for (std::int64_t i = 0; i < limits::kMaxOpenStreams; ++i) {
    open.push_back(tryOpen(live, id, &status));
    ASSERT_TRUE(open.back()) << "stream " << i << " answered " << status;
  }
  EXPECT_TRUE(live.figureReaches("active_streams", limits::kMaxOpenStreams));

  zandrel::testing::Reply refused = zandrel::testing::parseReply(
      live.process().rawExchange(live.upgradeRequest("id=" + id + "&dir=both")));
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many streams\n");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(live.figure("active_streams"), limits::kMaxOpenStreams);

  // One stream ends; its place comes free once the server has let it go.
  open.pop_back();
  std::unique_ptr<zandrel::testing::StreamClient> again;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    again = tryOpen(live, id, &status);
    if (!again) {
      EXPECT_EQ(status, 503);
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(again);
  EXPECT_TRUE(live.figureReaches("active_streams", limits::kMaxOpenStreams));
}

}  // namespace
}  // namespace zandrel::duplex
