// The host's counts of the upload it read (counts=1), on the real server:
// text messages of digits that rise to what was sent, only between whole
// download messages on a full-duplex stream, none for a stream that does
// not ask, and none holding a stream open past the session's stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "duplex/stream_live.h"
#include "duplex/upload_tally.h"

namespace zandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMessage = 4194304;
constexpr std::int64_t kUpload = 262144;  // one upload message's payload

const std::string& uploadFrame() {
  static const std::string kFrame = clientFrame(0x82, std::string(kUpload, 'u'));
  return kFrame;
}

std::string downloadCount(std::int64_t received) { return clientFrame(0x81, std::to_string(received)); }

// The host's count, if the frame is one: unmasked text of decimal digits.
std::optional<std::int64_t> countOf(const ServerFrame& f) {
  if (f.b0 != 0x81 || f.payload.empty() || f.payload.size() > 20 ||
      !std::all_of(f.payload.begin(), f.payload.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(f.payload);
}

bool isPush(const ServerFrame& f) { return f.b0 == 0x81 && !f.payload.empty() && f.payload[0] == '{'; }

class StreamCountsTest : public ::testing::Test {
 protected:
  LiveServer live_;
};

// An upload stream hears the payload it sent read back as rising totals, a
// count at least every step, each no more than was sent by then, the last
// all of it, and no count twice; pushes on the same stream change nothing.
TEST_F(StreamCountsTest, UploadStreamHearsRisingCountsUpToAllItSent) {
  constexpr int kMessages = 40;  // 10 MiB
  constexpr std::int64_t kTotal = kMessages * kUpload;
  for (const char* extra : {"", "&push=1"}) {
    SCOPED_TRACE(extra);
    std::string id = live_.startSession();
    auto s = live_.openStream("id=" + id + "&dir=ul&counts=1" + extra);
    std::atomic<std::int64_t> sent{0};  // raised before each send: an upper bound of what was read
    {
      std::thread sender([&s, &sent] {
        for (int i = 0; i < kMessages; ++i) {
          sent += kUpload;
          s->send(uploadFrame());
        }
      });
      // Joined on every way out of the block (libc++ 14 has no jthread).
      struct Joined {
        std::thread& thread;
        ~Joined() { thread.join(); }
      } joined{sender};
      std::int64_t last = 0;
      int counts = 0;
      const auto end = std::chrono::steady_clock::now() + 20s;
      for (int i = 0; i < 1000 && last < kTotal && std::chrono::steady_clock::now() < end; ++i) {
        auto f = s->readFrame(5s);
        ASSERT_TRUE(f) << "after the count " << last;
        if (isPush(*f)) continue;
        const std::optional<std::int64_t> n = countOf(*f);
        ASSERT_TRUE(n) << "neither a count nor a push: " << int{f->b0} << " " << f->payload.substr(0, 40);
        EXPECT_GT(*n, last) << "a count that does not rise";
        EXPECT_LE(*n, sent.load());
        last = *n;
        ++counts;
      }
      EXPECT_EQ(last, kTotal);
      // Counts that came due while the reporter waited for its turn are told
      // as one (under ThreadSanitizer 3 where 5 steps were read), so only
      // more than the last one is certain.
      EXPECT_GE(counts, 2) << "no count before the last";
    }
    // Nothing read since: no further count, only pushes.
    const auto quiet = std::chrono::steady_clock::now() + 300ms;
    for (int i = 0; i < 10 && std::chrono::steady_clock::now() < quiet; ++i) {
      auto f = s->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(quiet - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
      if (!f) break;
      EXPECT_TRUE(isPush(*f)) << "a count told twice: " << f->payload;
    }
    EXPECT_TRUE(live_.figureReaches("upload_bytes", kTotal)) << live_.figure("upload_bytes");
    live_.stopSession(id);
  }
}

// A full-duplex stream with a window, the client counting its download and
// uploading as it reads: the host's counts come only between whole
// messages (the payload is all zero bytes, so a count inside one shows),
// rise, and end at what the session's figure has too.
TEST_F(StreamCountsTest, FullDuplexCountsComeBetweenWholeMessages) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=both&counts=1&window=12582912");
  constexpr int kCountedMessages = 24;
  std::string four_uploads;
  for (int i = 0; i < 4; ++i) four_uploads += uploadFrame();
  std::int64_t received = 0, uploaded = 0, last = 0;
  int messages = 0, counts = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 10000 && (messages < kCountedMessages || last < uploaded) &&
                  std::chrono::steady_clock::now() < end;
       ++i) {
    auto f = s->readFrame(10s);
    ASSERT_TRUE(f) << "after " << messages << " messages and " << counts << " counts";
    if (f->b0 == 0x82) {
      ASSERT_EQ(f->payload.size(), static_cast<std::size_t>(kMessage));
      ASSERT_EQ(f->payload.find_first_not_of('\0'), std::string::npos)
          << "message " << messages << " split by another frame";
      received += kMessage;
      if (++messages <= kCountedMessages) {
        uploaded += 4 * kUpload;
        s->send(downloadCount(received) + four_uploads);
      }
      continue;
    }
    const std::optional<std::int64_t> n = countOf(*f);
    ASSERT_TRUE(n) << "neither a message nor a count: " << int{f->b0};
    EXPECT_GT(*n, last);
    EXPECT_LE(*n, uploaded) << "the client's download counts taken for upload";
    last = *n;
    ++counts;
  }
  EXPECT_GE(messages, kCountedMessages);
  EXPECT_EQ(last, uploaded);
  EXPECT_GE(counts, 2);
  EXPECT_TRUE(live_.figureReaches("upload_bytes", uploaded)) << live_.figure("upload_bytes");
}

// Only an upload stream that asks with that value alone hears counts; a
// download-only stream never does, even one that reads for its window.
TEST_F(StreamCountsTest, StreamsThatDoNotAskOrDoNotUploadGetNoCounts) {
  struct Case {
    const char* query;
    bool downloads;
  };
  std::string id = live_.startSession();
  for (const Case& c : {Case{"&dir=ul", false}, Case{"&dir=ul&counts=0", false},
                        Case{"&dir=ul&counts=true&push=0", false}, Case{"&dir=both&counts=1x", true},
                        Case{"&dir=both&window=12582912", true},
                        Case{"&dir=dl&counts=1&window=12582912", true}}) {
    SCOPED_TRACE(c.query);
    auto s = live_.openStream("id=" + id + c.query);
    if (!c.downloads) {
      for (int i = 0; i < 16; ++i) s->send(uploadFrame());
      EXPECT_EQ(s->drainFor(300ms), 0u);
      continue;
    }
    std::int64_t received = 0;
    for (int i = 0; i < 8; ++i) {
      auto f = s->readFrame(10s);
      ASSERT_TRUE(f) << "frame " << i;
      ASSERT_EQ(f->b0, 0x82) << "frame " << i << ": " << f->payload.substr(0, 40);
      received += kMessage;
      s->send(downloadCount(received) + uploadFrame() + uploadFrame());
    }
  }
}

// At the session's stop a counting stream ends: one whose reporter waits
// for bytes at once and with no further count; one whose count waits for
// the turn behind a message the client has stopped reading (a window far
// beyond the socket's buffers) within the grace such a message gets (3 s).
TEST_F(StreamCountsTest, CountingStreamEndsAtTheStop) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "behind a message not read" : "waiting for upload");
    std::string id = live_.startSession();
    auto s = live_.openStream("id=" + id + (stuck ? "&dir=both&counts=1&window=67108864" : "&dir=ul&counts=1"));
    if (stuck) {
      const int small = 65536;
      ::setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (int i = 0; i < 12; ++i) s->send(uploadFrame());  // past a step: a count is due
    if (!stuck) {
      auto f = s->readFrame(5s);
      ASSERT_TRUE(f);
      std::optional<std::int64_t> n = countOf(*f);
      for (int i = 0; i < 10 && n && *n < 12 * kUpload; ++i) {
        f = s->readFrame(5s);
        ASSERT_TRUE(f);
        n = countOf(*f);
      }
      ASSERT_EQ(n.value_or(-1), 12 * kUpload);
    } else {
      EXPECT_TRUE(live_.figureReaches("upload_bytes", 12 * kUpload)) << live_.figure("upload_bytes");
      std::this_thread::sleep_for(200ms);  // the count is due and waits for the turn
    }
    live_.stopSession(id);
    std::string rest;
    EXPECT_TRUE(s->endsWithin(stuck ? 5s : 1s, &rest));
    if (!stuck) {
      EXPECT_EQ(rest, "");
    }
  }
}

}  // namespace
}  // namespace zandrel::testing
