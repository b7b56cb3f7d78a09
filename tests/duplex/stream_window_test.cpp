// The download window on the real server: a stream that asks for one gets
// no more than the window ahead of its counts; one that does not is sent to
// as before.
#include <gtest/gtest.h>

#include <cstdio>

#include "duplex/stream_live.h"
#include "support/node_peer.h"

namespace zandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMessage = 4194304;

// Reads `count` download messages whole.
void readMessages(StreamClient& s, int count) {
  for (int i = 0; i < count; ++i) {
    auto f = s.readFrame(10s);
    ASSERT_TRUE(f) << "message " << i;
    ASSERT_EQ(f->b0, 0x82) << "message " << i;
    ASSERT_EQ(f->payload.size(), static_cast<std::size_t>(kMessage)) << "message " << i;
  }
}

// Reads `count` download messages, pausing before the last 512 KiB: with
// a small receive buffer, most of them then wait unacknowledged in the
// host's send queue after its write has ended.
void readMessagesPausing(StreamClient& s, int count) {
  constexpr std::size_t kTail = 512 * 1024;
  ASSERT_NO_FATAL_FAILURE(readMessages(s, count - 1));
  auto head = s.readExact(10 + kMessage - kTail);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, 2), "\x82\x7F");
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(s.readExact(kTail));
}

std::string count(std::int64_t received) { return clientFrame(0x81, std::to_string(received)); }

class StreamWindowTest : public ::testing::Test {
 protected:
  LiveServer live_;
};

// A peer that reads but tells nothing gets the window and no more; each
// count lets out what it makes room for, to the message. The host's own
// figure follows what the peer took, also while it waits (the peer reads
// the window's end only after the host's last write has ended).
TEST_F(StreamWindowTest, DownloadWaitsForCountsBeyondTheWindow) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=dl&window=" + std::to_string(3 * kMessage));
  const int small = 65536;
  ::setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_NO_FATAL_FAILURE(readMessagesPausing(*s, 3));
  EXPECT_EQ(s->drainFor(300ms), 0u) << "sent beyond the window without a count";
  EXPECT_TRUE(live_.figureReaches("download_bytes", 3 * kMessage))
      << live_.figure("download_bytes");

  // One message counted, in two fragments around a ping, then upload
  // payload, which a download stream does not count.
  s->send(clientFrame(0x01, "41") + clientFrame(0x89, "p") + clientFrame(0x80, "94304") +
          clientFrame(0x82, std::string(5000, 'x')));
  auto pong = s->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_EQ(pong->payload, "p");
  ASSERT_NO_FATAL_FAILURE(readMessages(*s, 1));
  EXPECT_EQ(s->drainFor(300ms), 0u) << "one count of one message let out more than one";

  // A count of everything: room for the whole window again. The count's
  // frame arrives in two reads, split inside its masked payload.
  const std::string all = count(4 * kMessage);
  s->send(all.substr(0, 9));
  std::this_thread::sleep_for(50ms);
  s->send(all.substr(9));
  ASSERT_NO_FATAL_FAILURE(readMessagesPausing(*s, 3));
  EXPECT_EQ(s->drainFor(300ms), 0u);
  EXPECT_TRUE(live_.figureReaches("download_bytes", 7 * kMessage))
      << live_.figure("download_bytes");
  EXPECT_EQ(live_.figure("upload_bytes"), 0);
}

// A full-duplex stream that counts as it reads flows on past the window;
// upload is counted to the byte, counts not at all, also when a count
// follows a frame large enough to be dropped unread.
TEST_F(StreamWindowTest, CountsKeepAFullDuplexStreamFlowing) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&window=" + std::to_string(3 * kMessage));
  std::int64_t received = 0, uploaded = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_NO_FATAL_FAILURE(readMessages(*s, 1)) << "after " << i << " counted";
    received += kMessage;
    const std::string up(i % 2 ? 100000 : 300, 'u');
    s->send(clientFrame(0x82, up) + count(received));
    uploaded += static_cast<std::int64_t>(up.size());
  }
  EXPECT_TRUE(live_.figureReaches("upload_bytes", uploaded)) << live_.figure("upload_bytes");
  EXPECT_TRUE(live_.figureAtLeast("download_bytes", 8 * kMessage));
}

// Without a window, or with one the host does not take, counts change
// nothing: download flows without them and text is never upload.
TEST_F(StreamWindowTest, StreamsWithoutAWindowAreUnchanged) {
  std::string id = live_.startSession();
  for (const char* query :
       {"", "&dir=both&window=4194303", "&dir=dl&window=12582912x", "&dir=dl&window=-12582912"}) {
    SCOPED_TRACE(query);
    auto s = live_.openStream("id=" + id + query);
    s->send(count(kMessage) + clientFrame(0x82, std::string(1000, 'u')));
    ASSERT_NO_FATAL_FAILURE(readMessages(*s, 5));
  }
  // Only the two full-duplex streams read their upload.
  EXPECT_TRUE(live_.figureReaches("upload_bytes", 2000)) << live_.figure("upload_bytes");
}

// A stream that waits for a count ends when the session stops, at once
// rather than after the grace a message under way gets, and answers a close.
TEST_F(StreamWindowTest, WaitingStreamEndsAtTheStopOrTheClose) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "close");
    std::string id = live_.startSession();
    auto s = live_.openStream("id=" + id + "&dir=dl&window=" + std::to_string(kMessage));
    ASSERT_NO_FATAL_FAILURE(readMessages(*s, 1));
    ASSERT_EQ(s->drainFor(200ms), 0u);
    std::string rest;
    if (stop) {
      live_.stopSession(id);
      // Well within the 3 s grace: the wait sees the stop at its next check.
      EXPECT_TRUE(s->endsWithin(1s, &rest));
      EXPECT_EQ(rest, "") << "nothing, not even a close frame, after the stop";
    } else {
      s->send(clientFrame(0x88, closePayload(1000)));
      EXPECT_TRUE(s->endsWithin(1s, &rest));
      EXPECT_EQ(rest, std::string("\x88\x02\x03\xe8", 4));
      EXPECT_TRUE(live_.figureReaches("active_streams", 0, 1s));
      live_.stopSession(id);
    }
  }
}

TEST(StreamWindowPeer, WsPackageClientCountsAndIsSentToAsItCounts) {
  ServerProcess server;
  PeerRun peer = runNodePeer("window_peer.mjs", server.port(), 60);
  EXPECT_EQ(peer.status, 0) << peer.output;
  std::printf("%s", peer.output.c_str());
}

}  // namespace
}  // namespace zandrel::testing
