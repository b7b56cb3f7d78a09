// The download window's parts without a socket: the query value, the
// peer's count as text, the count gathered from masked frames, and the
// window's room.
#include "duplex/download_window.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "duplex/download_payload.h"

namespace zandrel::duplex {
namespace {

constexpr std::uint64_t kMessage = kDownloadMessageSize;

TEST(DownloadWindow, QueryValues) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> want;
  } rows[] = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"4194304x", std::nullopt},
      {" 4194304", std::nullopt},
      {"+4194304", std::nullopt},
      {"-4194304", std::nullopt},
      {"0x400000", std::nullopt},
      {"0", std::nullopt},
      {"0000000000000000000000", std::nullopt},  // zeros only, more than fit
      {"4194303", std::nullopt},                 // below one message
      {"4194304", kMessage},                     // exactly one
      {"12582912", 3 * kMessage},
      {"0000000000000000000004194304", kMessage},  // leading zeros, beyond 18 digits
      {"268435456", kMaxDownloadWindow},
      {"268435457", kMaxDownloadWindow},             // larger ones are cut to the cap
      {"999999999999999999", kMaxDownloadWindow},    // 18 digits
      {"18446744073709551616", kMaxDownloadWindow},  // beyond 64 bits
      {"99999999999999999999999999999999", kMaxDownloadWindow},
  };
  for (const Row& r : rows)
    EXPECT_EQ(parseDownloadWindow(r.value), r.want) << '"' << r.value << '"';
}

TEST(DownloadWindow, ReceivedCounts) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> want;
  } rows[] = {
      {"", std::nullopt},
      {"0", 0},
      {"12582912", 12582912},
      {"007", 7},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"{\"received\":1}", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},  // 20 digits, the largest
      {"18446744073709551616", std::nullopt},             // 20 digits, too large
      {"000000000000000000001", std::nullopt},            // 21 characters
  };
  for (const Row& r : rows) EXPECT_EQ(parseReceivedCount(r.text), r.want) << '"' << r.text << '"';
}

// A text message as a client sends it: frames of the given payloads, each
// masked with its own key.
struct Frame {
  std::string text;
  std::array<std::uint8_t, 4> mask;
};

std::vector<std::uint8_t> masked(const Frame& f) {
  std::vector<std::uint8_t> out(f.text.begin(), f.text.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= f.mask[i % 4];
  return out;
}

// Feeds the frames to `m`, each frame's payload in pieces of `piece` bytes,
// and returns what finish() gives.
std::optional<std::uint64_t> gather(CountMessage& m, const std::vector<Frame>& frames,
                                    std::size_t piece) {
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::vector<std::uint8_t> bytes = masked(frames[k]);
    m.frameStarted(k == 0, bytes.size(), frames[k].mask);
    for (std::size_t at = 0; at < bytes.size() && m.wanted(); at += piece)
      m.payload(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  }
  return m.finish();
}

TEST(DownloadWindow, CountMessageFromMaskedFrames) {
  const std::array<std::uint8_t, 4> a{0x12, 0x34, 0x56, 0x78}, b{0xff, 0x00, 0xa5, 0x5a},
      none{0, 0, 0, 0};
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    std::optional<std::uint64_t> want;
  } rows[] = {
      {"one frame", {{"12582912", a}}, 12582912},
      {"unmasked key", {{"4194304", none}}, 4194304},
      {"two frames, two keys", {{"1258", a}, {"2912", b}}, 12582912},
      // The second frame's mask starts again at its own first byte.
      {"fragments of odd sizes", {{"1", a}, {"25829", b}, {"", a}, {"12", b}}, 12582912},
      {"20 digits", {{"18446744073709551615", b}}, 18446744073709551615ull},
      {"21 digits in one frame", {{"000000000000000000001", a}}, std::nullopt},
      {"21 digits over frames", {{"0000000000", a}, {"00000000001", b}}, std::nullopt},
      {"large", {{std::string(100000, '1'), a}}, std::nullopt},
      {"not digits", {{"12 34", a}}, std::nullopt},
      {"empty", {{"", a}}, std::nullopt},
  };
  for (const Row& r : rows) {
    for (std::size_t piece : {1, 3, 1000}) {
      CountMessage m;
      EXPECT_EQ(gather(m, r.frames, piece), r.want) << r.name << ", pieces of " << piece;
      // The next message starts afresh after one passed over.
      EXPECT_EQ(gather(m, {{"42", b}}, piece), 42u) << "after " << r.name;
    }
  }
}

TEST(DownloadWindow, RoomFollowsTheCounts) {
  boost::asio::io_context ioc;
  DownloadWindow w(ioc.get_executor(), 3 * kMessage);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.roomFor(kMessage)) << i;
    w.sent(kMessage);
  }
  EXPECT_FALSE(w.roomFor(kMessage));
  w.received(kMessage - 1);
  EXPECT_FALSE(w.roomFor(kMessage)) << "a message's room needs the whole message counted";
  w.received(kMessage);
  EXPECT_TRUE(w.roomFor(kMessage));
  w.sent(kMessage);
  w.received(1);  // counts never go back
  EXPECT_FALSE(w.roomFor(kMessage));
  // A count beyond what was sent opens no more than what was sent.
  w.received(100 * kMessage);
  EXPECT_TRUE(w.roomFor(3 * kMessage));
  EXPECT_FALSE(w.roomFor(3 * kMessage + 1));
}

boost::asio::awaitable<void> waitOnce(DownloadWindow& w, std::chrono::steady_clock::duration poll,
                                      bool& ended) {
  co_await w.waitForCount(poll);
  ended = true;
}

// A count, or the stream's end, ends the wait before its poll; a count
// that opens nothing does not. The poll is far longer than the test runs.
TEST(DownloadWindow, WaitEndsAtACountOrAWake) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    void (*act)(DownloadWindow&);
    bool ends;
  } rows[] = {
      {"new count", [](DownloadWindow& w) { w.received(kMessage); }, true},
      {"wake", [](DownloadWindow& w) { w.wake(); }, true},
      {"count that goes back", [](DownloadWindow& w) { w.received(0); }, false},
  };
  for (const Row& r : rows) {
    boost::asio::io_context ioc;
    DownloadWindow w(ioc.get_executor(), kMessage);
    w.sent(kMessage);
    bool ended = false;
    boost::asio::co_spawn(ioc, waitOnce(w, 1h, ended), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(20ms);  // the wait has begun
    ASSERT_FALSE(ended) << r.name;
    boost::asio::post(ioc, [&w, act = r.act] { act(w); });
    ioc.run_for(r.ends ? 5s : 100ms);
    EXPECT_EQ(ended, r.ends) << r.name;
    w.wake();  // let the coroutine end before the context goes
    ioc.run_for(1s);
  }
}

}  // namespace
}  // namespace zandrel::duplex
