// The client's wire pieces: the reader of download frames, the masked upload
// header (checked by the server's own frame parser), and the upgrade answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/client_frames.h"
#include "load/download_reader.h"
#include "load/http_reply.h"
#include "ws/frame_parser.h"
#include "ws/handshake.h"
#include "ws/protocol.h"

namespace zandrel::load {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A download stream as the server sends it: `count` messages of `size` zero bytes.
Bytes downloadStream(std::uint64_t size, int count) {
  // Each message takes 10 header bytes (two fixed ones and a 64-bit length) plus its payload, so
  // with a size of 16 the second header starts at byte 26 and two messages fill 52 bytes. The
  // tests below take their offsets from this layout.
  Bytes out;
  for (int i = 0; i < count; ++i) {
    auto h = ws::binaryHeader64(size);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), size, 0);
  }
  return out;
}

// Cutting the 52-byte stream at each position from 0 to 52 puts the break inside both headers,
// inside both payloads, on the message boundary and at either end, where one piece is empty. A
// reader that forgot a half-read header between two calls would miscount at those splits.
TEST(DownloadReader, CountsWholeMessagesAtEverySplit) {
  const Bytes stream = downloadStream(16, 2);
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    DownloadReader r(16);
    EXPECT_TRUE(r.consume(std::span(stream).first(split)));
    EXPECT_TRUE(r.consume(std::span(stream).subspan(split)));
    EXPECT_EQ(r.messages(), 2u) << "split at " << split;
    EXPECT_EQ(r.payloadBytes(), 32u);
    EXPECT_EQ(r.payloadLeft(), 0u);
  }
}

// A message is counted only when its last payload byte is in, while payload bytes count as they
// arrive. Here 1010 wire bytes are the 10-byte header and 1000 of payload.
TEST(DownloadReader, CountsPartOfAMessageAsPayloadOnly) {
  Bytes stream = downloadStream(kDownloadMessage, 1);
  DownloadReader r;
  ASSERT_TRUE(r.consume(std::span(stream).first(10 + 1000)));
  EXPECT_EQ(r.payloadBytes(), 1000u);
  EXPECT_EQ(r.messages(), 0u);
  EXPECT_EQ(r.payloadLeft(), kDownloadMessage - 1000);
}

// The client drops payload in the kernel and tells the reader how much: the
// count and the next header must come out as if the bytes had been read.
TEST(DownloadReader, SkippedPayloadCountsAsReadAndTheNextHeaderFollows) {
  const Bytes stream = downloadStream(16, 2);
  DownloadReader r(16);
  ASSERT_TRUE(r.consume(std::span(stream).first(10 + 5)));
  // Five of the 16 payload bytes were consumed, so 11 finish the message exactly. It has to count
  // as whole right here, without another call to consume.
  r.skipPayload(11);
  EXPECT_EQ(r.messages(), 1u);
  EXPECT_EQ(r.payloadLeft(), 0u);
  r.skipPayload(4);  // between messages there is nothing to skip
  EXPECT_EQ(r.payloadBytes(), 16u);
  // Byte 26 is where the second message starts (10 + 16). Only its header is handed over, so all
  // 16 payload bytes are still due afterwards.
  ASSERT_TRUE(r.consume(std::span(stream).subspan(26, 10)));
  EXPECT_EQ(r.payloadLeft(), 16u);
  // Only 16 bytes are due, so the request for 20 adds 16 and the total becomes 32, not 36.
  r.skipPayload(20);  // never past the message
  EXPECT_EQ(r.payloadBytes(), 32u);
  EXPECT_EQ(r.messages(), 2u);
  EXPECT_TRUE(r.consume(std::span(stream).first(10)));  // a third header reads as one
  EXPECT_EQ(r.payloadLeft(), 16u);
}

TEST(DownloadReader, RefusesEveryOtherFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The accepted header starts 82 7f: FIN with the binary opcode, then no mask bit and the marker
  // for a 64-bit length. The first cases each break one part of that. The wrong length is
  // 0x400001, or 4194305. In the close frame 0x0B announces 11 bytes: two for the code, 0x03EA =
  // 1002, and nine for the reason text.
  const std::vector<Case> cases = {
      {"text frame", {0x81, 0x7F}, "unexpected frame header 81 7f"},
      {"binary without FIN", {0x02, 0x7F}, "unexpected frame header 02 7f"},
      {"16-bit length", {0x82, 0x7E, 0x00, 0x10}, "unexpected frame header 82 7e"},
      {"masked", {0x82, 0xFF}, "unexpected frame header 82 ff"},
      {"ping", {0x89, 0x00}, "unexpected frame header 89 00"},
      {"other length", {0x82, 0x7F, 0, 0, 0, 0, 0, 0x40, 0, 1}, "unexpected message length 4194305"},
      {"close with code", {0x88, 0x0B, 0x03, 0xEA, 'b', 'a', 'd', ' ', 'M', 'A', 'S', 'K', '!'},
       "the server closed the stream with code 1002: bad MASK!"},
      {"empty close", {0x88, 0x00}, "the server closed the stream (close frame without a code)"},
  };
  for (const Case& c : cases) {
    DownloadReader r;
    // A good message goes first in the same buffer, so the refusal comes at a message boundary in
    // the middle of one consume call, and the message before it must stay counted.
    Bytes input = downloadStream(kDownloadMessage, 1);
    input.insert(input.end(), c.bytes.begin(), c.bytes.end());
    input.insert(input.end(), 64, 0);  // later bytes are ignored
    EXPECT_FALSE(r.consume(input)) << c.name;
    // Only the start of the error is compared, so the reader may add detail after the expected
    // text.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(r.messages(), 1u) << c.name;
  }
}

TEST(ClientFrames, UploadFrameIsAcceptedByTheServersParser) {
  auto h = maskedBinaryHeader(kUploadMessage);
  // The 14 bytes are 0x82 for FIN and binary, 0xFF for the mask bit with the 64-bit length marker,
  // eight big-endian length bytes (0x040000 = 262144) and the four-byte mask key.
  const Bytes expected = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(h.begin(), h.end()), expected);

  Bytes frame(h.begin(), h.end());
  frame.resize(frame.size() + kUploadMessage, 0);
  ws::FrameParser parser;
  auto step = parser.consume(frame);
  ASSERT_EQ(step.kind, ws::FrameParser::Kind::data_frame);
  EXPECT_EQ(step.opcode, ws::Opcode::binary);
  EXPECT_TRUE(step.fin);
  EXPECT_EQ(step.length, kUploadMessage);
  // The parser uses up the header alone (2 + 8 + 4 bytes) even though the whole payload is in the
  // buffer; the payload stays due through payloadLeft.
  EXPECT_EQ(step.used, 14u);
  EXPECT_EQ(parser.payloadLeft(), kUploadMessage);
}

TEST(ClientFrames, UpgradeRequestCarriesTheHandshake) {
  std::string key = newSocketKey();
  // RFC 6455 asks for a 16-byte nonce in base64, which gives 24 characters with padding.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(key, newSocketKey());
  std::string req = upgradeRequest("10.0.0.1:8764", "/api/test/stream?id=ab&dir=dl", key);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // request line and Host come first.
  EXPECT_EQ(req.rfind("GET /api/test/stream?id=ab&dir=dl HTTP/1.1\r\nHost: 10.0.0.1:8764\r\n", 0), 0u);
  EXPECT_NE(req.find("Sec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
  EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
}

TEST(ClientFrames, ChecksTheUpgradeAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455's example
  struct Case {
    std::string raw;
    std::string problem;
  };
  // An empty problem means the upgrade is accepted. The second case shows that header names and
  // the Upgrade value match in any letter case, and that a Connection header is not demanded. For
  // other statuses the reason comes from the body: the "error" member when it is JSON, otherwise
  // the text without its final newline.
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " + good + "\r\n\r\n",
       ""},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nsec-websocket-accept: " + good + "\r\n\r\n", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "upgrade failed: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n",
       "upgrade failed: the 101 answer lacks \"Upgrade: websocket\""},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\nsession not found\n",
       "refused with status 404: session not found"},
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 31\r\n\r\n{\"error\":\"test already running\"}\n",
       "refused with status 409: test already running"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "upgrade failed: the answer is not HTTP"},
  };
  for (const Case& c : cases) {
    auto head = parseReplyHead(c.raw);
    ASSERT_TRUE(head) << c.raw;
    // The head's size is also the offset of the body, so the check gets the status and headers
    // apart from the bytes that follow them.
    EXPECT_EQ(checkUpgradeReply(*head, std::string_view(c.raw).substr(head->size), key), c.problem) << c.raw;
  }
  // The server's own function must derive the same value, which ties the client's check to what
  // the server sends.
  EXPECT_EQ(ws::acceptKey(key), good);
}

TEST(ReplyHead, WaitsForTheBlankLineAndReadsHeaders) {
  const std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n";
  // The bound is the full length of the head, so the longest prefix tried lacks just the final
  // newline.
  for (std::size_t cut = 0; cut < raw.find("\r\n\r\n") + 4; ++cut)
    EXPECT_FALSE(parseReplyHead(raw.substr(0, cut))) << cut;
  auto head = parseReplyHead(raw);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(head->contentLength(), 3u);
  EXPECT_EQ(raw.substr(head->size), "{}\n");
  // A complete but malformed head still gives a result, with status 0. An empty result is kept for
  // a head that has not ended yet, so a caller can tell bad input from input to wait for.
  EXPECT_EQ(parseReplyHead("HTTP/1.1 2x0 OK\r\n\r\n")->status, 0);
  EXPECT_EQ(parseReplyHead("HTTP/1.1 200 OK\r\nno colon\r\n\r\n")->status, 0);
  EXPECT_FALSE(parseReplyHead("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n")->contentLength());
}

}  // namespace
}  // namespace zandrel::load
