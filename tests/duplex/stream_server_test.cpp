// The stream path of the real server, spoken to over raw loopback sockets.
#include <gtest/gtest.h>

#include "duplex/stream_live.h"
#include "support/emulation.h"

namespace zandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMessage = 4194304;
// 0x82 is a final binary frame, 0x7F an unmasked one whose length follows in eight big-endian
// bytes: 0x400000 = 4194304, equal to kMessage. The explicit 10 keeps the zero bytes, at which a
// plain literal would end.
const std::string kDownloadHeader("\x82\x7F\x00\x00\x00\x00\x00\x40\x00\x00", 10);

// Reads `count` download messages: each one frame of a 4 MiB payload, all
// zeros.
void readZeroMessages(StreamClient& s, int count) {
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well. The headers are checked at fixed distances: a message split into several frames would
  // put payload or header bytes in the wrong place and fail.
  for (int i = 0; i < count; ++i) {
    auto header = s.readExact(10);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, kDownloadHeader) << "message " << i;
    auto payload = s.readExact(kMessage);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->find_first_not_of('\0'), std::string::npos);
  }
}

// GoogleTest builds a new fixture for each test, so each one has its own server and figures that
// no other test has moved. Streams are locals of the test body and close before the server goes.
class StreamServerTest : public ::testing::Test {
 protected:
  LiveServer live_;
};

TEST_F(StreamServerTest, RefusalsLeaveTheSessionUntouched) {
  // A session is started and stopped first to have an id that was once valid, for the "stopped
  // session" row.
  std::string old_id = live_.startSession();
  live_.stopSession(old_id);
  std::string id = live_.startSession();
  // The rows also fix the order of the checks: a request that is no WebSocket upgrade and has no
  // id gets 404, not 400, so the session is looked up before the handshake is judged.
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } rows[] = {
      {"no id, not even a websocket request",
       "GET /api/test/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "session not found\n"},
      {"no id", live_.upgradeRequest("dir=both"), 404, "session not found\n"},
      {"empty id", live_.upgradeRequest("id="), 404, "session not found\n"},
      {"stopped session", live_.upgradeRequest("id=" + old_id), 404, "session not found\n"},
      {"unknown id", live_.upgradeRequest("id=" + id + "X"), 404, "session not found\n"},
      {"plain GET", "GET /api/test/stream?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "Bad Request\n"},
      {"POST with upgrade headers", live_.upgradeRequest("id=" + id, "POST", "Content-Length: 0\r\n"),
       405, "Method Not Allowed\n"},
      {"origin with another port",
       live_.upgradeRequest("id=" + id, "GET",
                            "Origin: http://127.0.0.1:" + std::to_string(live_.port() + 1) + "\r\n"),
       403, "Forbidden\n"},
      {"origin null", live_.upgradeRequest("id=" + id, "GET", "Origin: null\r\n"), 403,
       "Forbidden\n"},
  };
  for (auto& r : rows) {
    Reply reply = parseReply(live_.process().rawExchange(r.request));
    EXPECT_EQ(reply.status, r.status) << r.name;
    EXPECT_EQ(reply.body, r.body) << r.name;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << r.name;
    // Refusals made after the session was found name the supported WebSocket version; the 404 rows
    // are left out of this check.
    if (r.status != 404) {
      EXPECT_EQ(reply.header("Sec-Websocket-Version"), "13") << r.name;
    }
  }
  EXPECT_EQ(live_.figure("active_streams"), 0);
  // A matching origin and no origin at all are both upgraded.
  auto same_origin = std::make_unique<StreamClient>(connectLoopback(live_.port()));
  // Built by hand because openStream has no way to add an Origin header. The client stays in scope
  // so that the figure below can reach 2 with both streams open.
  same_origin->send(live_.upgradeRequest(
      "id=" + id + "&dir=ul", "GET", "Origin: http://127.0.0.1:" + std::to_string(live_.port()) + "\r\n"));
  EXPECT_EQ(parseReply(readReply(same_origin->fd())).status, 101);
  auto no_origin = live_.openStream("id=" + id + "&dir=ul");
  EXPECT_TRUE(live_.figureReaches("active_streams", 2));
}

TEST_F(StreamServerTest, DownloadMessagesAreSingleFramesOfZeros) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=dl&thread=0&r=0.5");
  // The server goes on sending while the figures are read, so the count can run past three
  // messages; hence at least, not equal, below.
  ASSERT_NO_FATAL_FAILURE(readZeroMessages(*s, 3));
  // Counted as delivered: at least the three messages the peer took.
  EXPECT_TRUE(live_.figureAtLeast("download_bytes", 3 * static_cast<std::int64_t>(kMessage)));
  EXPECT_EQ(live_.figure("upload_bytes"), 0);
}

// Either way out of the host, on a stream that also reads (where a message
// goes out in turns): whole frames of zeros, counted.
TEST(StreamDownloadPaths, EachPathSendsWholeFramesOfZerosBesideUpload) {
  // The path is given through the environment when the server process starts, so each round needs
  // a server of its own and the shared fixture does not fit.
  for (const char* path : {"sendfile", "write"}) {
    SCOPED_TRACE(path);
    LiveServer live(ChildEnv{{"ZANDREL_DOWNLOAD_PATH", path}});
    std::string id = live.startSession();
    auto s = live.openStream("id=" + id + "&dir=both");
    ASSERT_TRUE(s);
    // Sent before any download is read, so both directions have work at the same time. Only the
    // 300000 payload bytes may count, not the frame header or mask.
    s->send(clientFrame(0x82, std::string(300000, 'u')));
    ASSERT_NO_FATAL_FAILURE(readZeroMessages(*s, 2));
    EXPECT_TRUE(live.figureAtLeast("download_bytes", 2 * static_cast<std::int64_t>(kMessage)));
    EXPECT_TRUE(live.figureReaches("upload_bytes", 300000, 5s));
  }
}

TEST_F(StreamServerTest, UploadCountsBinaryPayloadToTheByte) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=ul");
  s->send(clientFrame(0x81, std::string(100, 't')));             // text: not counted
  s->send(clientFrame(0x82, std::string(1 << 20, 'b')));         // 1 MiB in one message
  // 0x02 opens a binary message without FIN, 0x00 continues it and 0x80 ends it. Continuations
  // carry no type, so the server has to remember it across the ping to count all three parts.
  s->send(clientFrame(0x02, std::string(1000, 'f')));            // fragmented binary...
  s->send(clientFrame(0x89, "in between"));                      // ...with a ping inside
  s->send(clientFrame(0x00, std::string(70000, 'f')));
  s->send(clientFrame(0x80, std::string(345, 'f')));
  s->send(clientFrame(0x01, "ab") + clientFrame(0x80, "cd"));    // fragmented text
  s->send(clientFrame(0x81, std::string(100000, 't')));          // large text: passed over
  // An empty message adds nothing and must not end the stream: the frames after it still count.
  s->send(clientFrame(0x82, ""));
  // Two frames in one send: the second may arrive in the same read as the end of the first. A
  // payload of 65536 is also the smallest that needs the 64-bit length.
  s->send(clientFrame(0x82, std::string(65536, 'b')) + clientFrame(0x82, "tail"));
  // 1048576 + 71345 for the fragmented message + 65536 + 4 = 1185461; the text and the ping are
  // left out.
  const std::int64_t want = (1 << 20) + 1000 + 70000 + 345 + 65536 + 4;
  EXPECT_TRUE(live_.figureReaches("upload_bytes", want));
  auto pong = s->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_EQ(pong->payload, "in between");
  // figureReaches returns at the first match, so a count that went on rising would go unseen; the
  // pause and second reading catch it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live_.figure("upload_bytes"), want);
  EXPECT_EQ(live_.figure("download_bytes"), 0);
}

TEST_F(StreamServerTest, ControlFramesAndProtocolErrorsOnUploadStreams) {
  std::string id = live_.startSession();
  // The length byte covers the two-byte code and the reason: "bad MASK" gives 2 + 8 = 10. One byte
  // is enough only up to 125, so longer reasons would need another header.
  auto close1002 = [](const std::string& reason) { return "\x88" + std::string(1, static_cast<char>(2 + reason.size())) + closePayload(1002, reason); };
  // A valid close is answered with its code alone: 1000 comes back as 03 e8, without "bye". An
  // invalid frame gets code 1002 with a reason that lists each fault found, and a 64-bit length
  // with its top bit set ends the connection with no close frame. Literals with zero bytes need
  // their explicit length.
  struct Row {
    const char* name;
    std::string send;
    std::string answer;  // bytes expected back, then the connection ends
  } rows[] = {
      {"close 1000", clientFrame(0x88, closePayload(1000, "bye")), std::string("\x88\x02\x03\xe8", 4)},
      {"close 4000", clientFrame(0x88, closePayload(4000)), std::string("\x88\x02\x0f\xa0", 4)},
      {"empty close", clientFrame(0x88, ""), std::string("\x88\x00", 2)},
      {"close 1005", clientFrame(0x88, closePayload(1005)), close1002("bad close code 1005")},
      {"close 5000", clientFrame(0x88, closePayload(5000)), close1002("bad close code 5000")},
      {"bad utf-8", clientFrame(0x88, closePayload(1000, "\xff")),
       close1002("invalid utf8 payload in close frame")},
      {"unmasked", clientFrame(0x82, "abc", false), close1002("bad MASK")},
      {"RSV1", clientFrame(0xC2, "abc"), close1002("RSV1 set")},
      {"bad opcode", clientFrame(0x83, ""), close1002("bad opcode 3")},
      {"long ping, no FIN, unmasked", clientFrame(0x09, std::string(130, 'p'), false),
       close1002("len > 125 for control, FIN not set on control, bad MASK")},
      {"top-bit length", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), ""},
  };
  for (auto& r : rows) {
    // Every row ends its connection, so each gets a new stream in the same session.
    auto s = live_.openStream("id=" + id + "&dir=ul");
    // The ping shows that the stream works before the row's bytes go out. Its pong is read in
    // full, so `rest` holds nothing but the answer to the row.
    s->send(clientFrame(0x89, "p1"));
    auto pong = s->readFrame();
    ASSERT_TRUE(pong) << r.name;
    EXPECT_EQ(pong->b0, 0x8A) << r.name;
    EXPECT_EQ(pong->payload, "p1") << r.name;
    s->send(r.send);
    std::string rest;
    EXPECT_TRUE(s->endsWithin(5s, &rest)) << r.name;
    EXPECT_EQ(rest, r.answer) << r.name;
  }
  EXPECT_TRUE(live_.figureReaches("active_streams", 0));
}

TEST_F(StreamServerTest, CloseOnAFullDuplexStreamEndsTheDownloadToo) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=both");
  // Waiting for one whole message makes sure the download is under way when the close is sent.
  auto first = s->readFrame();
  ASSERT_TRUE(first);
  s->send(clientFrame(0x88, closePayload(1000)));
  // Messages already sent or under way arrive before the close answer, since a control frame
  // cannot stand inside another frame. The loop ends at the first other frame or when no frame
  // comes; the assertion below tells the two apart.
  std::optional<ServerFrame> f;
  int messages = 0;
  while ((f = s->readFrame()) && f->b0 == 0x82) ++messages;
  ASSERT_TRUE(f) << "no close answer after " << messages << " messages";
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_EQ(f->payload, closePayload(1000));
  std::string after;
  EXPECT_TRUE(s->endsWithin(5s, &after));
  EXPECT_EQ(after, "") << "nothing may follow the close answer";
  EXPECT_TRUE(live_.figureReaches("active_streams", 0));
}

TEST_F(StreamServerTest, DownloadOnlyStreamNeverReads) {
  std::string id = live_.startSession();
  auto s = live_.openStream("id=" + id + "&dir=dl");
  // Had the server read these, a pong or close answer would show up among the frames, the stream
  // would end or upload_bytes would rise. The checks below rule out each of these.
  s->send(clientFrame(0x89, "ping") + clientFrame(0x88, closePayload(1000)) +
          clientFrame(0x82, std::string(5000, 'x')));
  for (int i = 0; i < 4; ++i) {
    auto f = s->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82) << "frame " << i;
  }
  EXPECT_EQ(live_.figure("active_streams"), 1);
  EXPECT_EQ(live_.figure("upload_bytes"), 0);
  // At the stop the message under way is finished, then the connection ends
  // without a close frame.
  live_.stopSession(id);
  // Reads what was still on its way until no frame comes; a close frame would have first byte 0x88
  // and fail the comparison.
  std::optional<ServerFrame> f;
  while ((f = s->readFrame())) EXPECT_EQ(f->b0, 0x82);
  EXPECT_TRUE(s->endsWithin(1s));
}

TEST_F(StreamServerTest, DirectionsOutsideTheTableMoveNothingUntilTheStop) {
  std::string id = live_.startSession();
  // Directions are matched by case: "DL" is not "dl". The stream is still upgraded and counted as
  // active.
  auto s = live_.openStream("id=" + id + "&dir=DL");
  EXPECT_TRUE(live_.figureReaches("active_streams", 1));
  s->send(clientFrame(0x89, "anyone?") + clientFrame(0x82, std::string(100, 'x')));
  std::string got;
  // False is the wanted result: the connection is still open after 300 ms, and `got` shows that
  // not even the ping was answered.
  EXPECT_FALSE(s->endsWithin(300ms, &got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(live_.figure("download_bytes"), 0);
  EXPECT_EQ(live_.figure("upload_bytes"), 0);
  live_.stopSession(id);
  EXPECT_TRUE(s->endsWithin(2s, &got));
  EXPECT_EQ(got, "");
}

TEST_F(StreamServerTest, StopClosesUploadStreamsAtOnceWithoutCloseFrame) {
  std::string id = live_.startSession();
  auto ul = live_.openStream("id=" + id + "&dir=ul");
  auto both = live_.openStream("id=" + id + "&dir=both");
  // Both streams must be counted before the stop, or it could come before the server has taken
  // them up.
  EXPECT_TRUE(live_.figureReaches("active_streams", 2));
  live_.stopSession(id);
  std::string got;
  EXPECT_TRUE(ul->endsWithin(1s, &got));
  EXPECT_EQ(got, "");
  // The full-duplex stream may still deliver download messages, so it is drained first; each frame
  // must be binary, which rules out a close frame.
  std::optional<ServerFrame> f;
  while ((f = both->readFrame())) EXPECT_EQ(f->b0, 0x82);
  EXPECT_TRUE(both->endsWithin(1s));
}

// The link timeline on real time: the monitor ticks every 250 ms.
TEST_F(StreamServerTest, TimelineInterruptedAtTheCloseThenResumed) {
  std::string id = live_.startSession();
  auto a = live_.openStream("id=" + id + "&dir=ul");
  auto b = live_.openStream("id=" + id + "&dir=ul");
  ASSERT_TRUE(live_.figureReaches("active_streams", 2));
  // Taken before the resets, so that the lower bound on the delay below cannot fail through a late
  // reading.
  double closed_at = wallNow();  // no later than the server's close
  a.reset();
  b.reset();
  ASSERT_TRUE(live_.figureReaches("active_streams", 0, 1s));
  double seen_at = 0;
  TimelineEvent interrupted;
  while (wallNow() - closed_at < 3) {
    for (auto& e : live_.events())
      if (e.type == "interrupted") interrupted = e;
    // An empty type means that no such event has been seen yet.
    if (!interrupted.type.empty()) {
      seen_at = wallNow();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(interrupted.type, "interrupted");
  // The event may not show before the session has been without streams for 0.5 s. One tick of 0.25
  // s makes 0.75 s, and as much again is left for requests and polling: 1.5 s at most.
  EXPECT_GE(seen_at - closed_at, 0.5);
  EXPECT_LE(seen_at - closed_at, 0.75 + 0.75);  // a tick late at most, plus polling
  // The event carries the time of the close, not of its discovery, which comes at least 0.5 s
  // later and would miss this tolerance.
  EXPECT_NEAR(interrupted.at, closed_at, 0.25) << "dated at the close";

  auto c = live_.openStream("id=" + id + "&dir=ul");
  bool resumed = false;
  // The sleep sits in the loop's step, so up to 50 polls spread over at least a second; |= keeps a
  // hit while the remaining events are looked at.
  for (int i = 0; i < 50 && !resumed; ++i, std::this_thread::sleep_for(20ms))
    for (auto& e : live_.events()) resumed |= e.type == "resumed";
  EXPECT_TRUE(resumed);
}

TEST_F(StreamServerTest, TimelineStalledAfterFiveSilentSeconds) {
  ZANDREL_SKIP_IF_EMULATED("the stall's date is checked to 0.25 s, finer than the emulated start's delay");
  double started = wallNow();
  std::string id = live_.startSession();
  // The stream stays open but sends nothing: being connected does not hold off the stall.
  auto s = live_.openStream("id=" + id + "&dir=ul");
  TimelineEvent stalled;
  double seen_at = 0;
  // The window of 8 s is wider than the 6.5 s accepted below, so a late event is reported as late
  // rather than missing.
  while (wallNow() - started < 8) {
    for (auto& e : live_.events())
      if (e.type == "stalled") stalled = e;
    if (!stalled.type.empty()) {
      seen_at = wallNow();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stalled.type, "stalled");
  EXPECT_GE(seen_at - started, 5.0);  // started is no later than the session's start
  // Five silent seconds plus one tick of 0.25 s, with 1.25 s left for slow requests and polling.
  EXPECT_LE(seen_at - started, 5.25 + 1.25);
  EXPECT_NEAR(stalled.at, started, 0.25) << "dated at the last activity: the start";
  // A byte ends the stall.
  s->send(clientFrame(0x82, "x"));
  bool flowing = false;
  for (int i = 0; i < 50 && !flowing; ++i, std::this_thread::sleep_for(20ms))
    for (auto& e : live_.events()) flowing |= e.type == "flow_resumed";
  EXPECT_TRUE(flowing);
}

}  // namespace
}  // namespace zandrel::testing
