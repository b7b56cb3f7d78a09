/*
 * Pins down the server side of the WebSocket opening handshake: accept key, 101 answer, request
 * check, refusals and origin rule. The builders start from a request that passes, and table rows
 * alter it before checkUpgrade sees it. A row with one fault shows what a single check answers; a
 * row with several shows which check comes first. Status 0 means accepted, other values are the
 * HTTP status of the refusal.
 */
#include "ws/handshake.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace zandrel::ws {
namespace {

using Fields = std::initializer_list<std::pair<const char*, const char*>>;

http::Request request(const char* method, Fields fields) {
  http::Request req;
  req.method = method;
  req.target = req.path = "/api/test/stream";
  for (auto& [n, v] : fields) req.headers.add(n, v);
  return req;
}

// A browser's upgrade request; `extra` fields are added, `drop` removed.
http::Request upgrade(const char* method, Fields extra = {},
                      std::initializer_list<const char*> drop = {}) {
  http::Request req = request(method, {{"Host", "192.168.1.1:8764"},
                                       {"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  // Dropping comes before the extra fields, so a name in both lists ends up present with the extra
  // value.
  for (const char* d : drop) req.headers.erase(d);
  // set replaces the default line. With add, a "keep-alive" row would still carry the default
  // "Upgrade" token as well, and would pass.
  for (auto& [n, v] : extra) req.headers.set(n, v);
  return req;
}

TEST(Handshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The whole string is compared, so header order, line endings and the closing blank line count
// too.
TEST(Handshake, AnswerHasExactlyThreeHeaders) {
  EXPECT_EQ(handshakeAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// Rows with several faults fix the order: upgrade headers before method (a bare POST gets 400),
// method before version (POST with version 8 gets 405), origin before key (403). A 16-byte key
// takes 24 Base64 characters ending in two '='; 17 bytes also take 24 but end in one, so the text
// length alone can't decide.
TEST(Handshake, ChecksInOrderFirstFailureAnswers) {
  struct Row {
    const char* name;
    http::Request req;
    int status;
  } rows[] = {
      {"browser request", upgrade("GET"), 0},
      {"plain GET", request("GET", {{"Host", "h"}}), 400},
      {"POST without upgrade headers is 400, not 405", request("POST", {{"Host", "h"}}), 400},
      {"no Connection", upgrade("GET", {}, {"Connection"}), 400},
      {"Connection without the token", upgrade("GET", {{"Connection", "keep-alive"}}), 400},
      {"Connection token is not a prefix match", upgrade("GET", {{"Connection", "upgrades"}}), 400},
      {"Connection token list, any case", upgrade("GET", {{"Connection", "keep-alive, UPGRADE"}}), 0},
      {"no Upgrade", upgrade("GET", {}, {"Upgrade"}), 400},
      {"Upgrade with another protocol", upgrade("GET", {{"Upgrade", "h2c"}}), 400},
      {"Upgrade in other case", upgrade("GET", {{"Upgrade", "WebSocket"}}), 0},
      {"POST with upgrade headers", upgrade("POST"), 405},
      {"lower-case get", upgrade("get"), 405},
      {"POST and bad version: method first", upgrade("POST", {{"Sec-WebSocket-Version", "8"}}), 405},
      {"no version", upgrade("GET", {}, {"Sec-WebSocket-Version"}), 400},
      {"version 8", upgrade("GET", {{"Sec-WebSocket-Version", "8"}}), 400},
      {"version list with 13", upgrade("GET", {{"Sec-WebSocket-Version", "8, 13"}}), 0},
      {"origin with another port", upgrade("GET", {{"Origin", "http://192.168.1.1:8765"}}), 403},
      {"origin matching", upgrade("GET", {{"Origin", "http://192.168.1.1:8764"}}), 0},
      {"bad origin before bad key",
       upgrade("GET", {{"Origin", "null"}, {"Sec-WebSocket-Key", "x"}}), 403},
      {"no key", upgrade("GET", {}, {"Sec-WebSocket-Key"}), 400},
      {"empty key", upgrade("GET", {{"Sec-WebSocket-Key", ""}}), 400},
      {"key of 15 bytes", upgrade("GET", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}), 400},
      {"key of 17 bytes", upgrade("GET", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}}), 400},
      {"key without padding", upgrade("GET", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}), 400},
      {"key with a foreign character",
       upgrade("GET", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*=="}}), 400},
  };
  for (const auto& r : rows) {
    UpgradeCheck c = checkUpgrade(r.req);
    EXPECT_EQ(c.status, r.status) << r.name;
    // No accepted row replaces the key, so one expected accept value fits them all.
    if (r.status == 0) {
      EXPECT_EQ(c.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << r.name;
    }
  }
}

// The token sits on the second Connection line; a check reading only the first would see
// keep-alive and answer 400.
TEST(Handshake, TokensAcrossRepeatedHeaderLines) {
  http::Request req = upgrade("GET", {}, {"Connection"});
  req.headers.add("Connection", "keep-alive");
  req.headers.add("Connection", "Upgrade");
  EXPECT_EQ(checkUpgrade(req).status, 0);
}

// The version header goes with each of these refusals, not just with one caused by a wrong
// version.
TEST(Handshake, RefusalIsPlainTextWithVersionHeader) {
  struct Row {
    int status;
    const char* body;
  } rows[] = {{400, "Bad Request\n"}, {403, "Forbidden\n"}, {405, "Method Not Allowed\n"},
              {500, "Internal Server Error\n"}};
  for (const auto& r : rows) {
    http::Response res = upgradeRefusal(r.status);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.body);
    EXPECT_EQ(res.headers.get("Sec-Websocket-Version"), "13");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

// Host and port of the Origin must match the Host header, ignoring case; scheme, user info, path,
// query and fragment don't count. No default port is filled in, so an Origin without one fails
// against a Host that has one. The "\xC3\x84" literals are split before "bc" because b and c are
// hex digits and would be read into the escape.
TEST(Handshake, OriginRule) {
  struct Row {
    const char* origin;
    const char* host;
    bool allowed;
  } rows[] = {
      {"", "192.168.1.1:8764", true},
      {"http://192.168.1.1:8764", "192.168.1.1:8764", true},
      {"https://192.168.1.1:8764/some/path?q=1#f", "192.168.1.1:8764", true},
      {"http://192.168.1.1:8765", "192.168.1.1:8764", false},
      {"http://192.168.1.1", "192.168.1.1:8764", false},
      {"http://router.lan:8764", "192.168.1.1:8764", false},
      {"null", "192.168.1.1:8764", false},
      {"http://Router.LAN:8764", "router.lan:8764", true},
      {"http://user:pw@router.lan:8764", "router.lan:8764", true},
      {"http://[::1]:8764", "[::1]:8764", true},
      {"http://[::1:8764", "[::1]:8764", false},           // does not parse
      {"http://router.lan:80x", "router.lan:80x", false},  // port not numeric
      {"://router.lan:8764", "router.lan:8764", false},    // no scheme
      {"http://router lan:8764", "router lan:8764", false},
      {"http://ROUTER%2eLAN:8764", "router.lan:8764", false},  // compared as written
      {"http://\xC3\x84" "bc.lan:8764", "\xC3\xA4" "bc.lan:8764", true},  // Ä / ä
      {"http://\xC3\x84" "bc.lan:8764", "abc.lan:8764", false},
  };
  for (const auto& r : rows) {
    http::Request req;
    req.method = "GET";
    req.headers.add("Host", r.host);
    // An empty origin in the table stands for a request without the header, which is allowed.
    if (*r.origin) req.headers.add("Origin", r.origin);
    EXPECT_EQ(originAllowed(req), r.allowed) << r.origin << " vs " << r.host;
  }
}

// Σ is CE A3 and σ is CF 83: both bytes differ, so folding has to work on decoded characters. FF
// and FE are both invalid, and decoding each to the same replacement character would wrongly make
// them equal.
TEST(Handshake, EqualFoldNeedsSameRunes) {
  EXPECT_TRUE(equalFold("ABC", "abc"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_TRUE(equalFold("\xCE\xA3", "\xCF\x83"));  // Σ σ
  EXPECT_FALSE(equalFold("\xFF", "\xFE"));         // invalid bytes match only exactly
  EXPECT_TRUE(equalFold("\xFF", "\xFF"));
}

}  // namespace
}  // namespace zandrel::ws
