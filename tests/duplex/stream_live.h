// The real server with a session, for the stream tests: start and stop a
// session, read the status figures, open streams over raw sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "duplex/stream_client.h"
#include "support/server_process.h"

namespace zandrel::testing {

// The two belong together: kAccept is the base64 SHA-1 that the WebSocket handshake derives from
// kKey plus the protocol's fixed GUID. Change one without the other and the comparison in
// openStream fails.
inline constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct TimelineEvent {
  std::string type;
  double at = 0;  // seconds since the epoch
};

// RFC 3339 with a fraction and a Z or +hh:mm zone, to seconds since the epoch.
inline double parseRfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read and does not add to sscanf's return value, so six
  // conversions mean a full date and time. Anything less gives 0.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) < 6)
    return 0;
  // tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, so the machine's own time zone plays no part; the text's
  // offset is taken off below.
  double t = static_cast<double>(timegm(&tm));
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 + 5 * 0.01.
    double scale = 0.1;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
      t += (text[i] - '0') * scale;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // The minutes start at i + 4, past the sign, two digits and the colon. Local time ahead of UTC
    // is reduced: 12:00+02:00 loses 7200 s and becomes 10:00 UTC.
    int hh = std::stoi(text.substr(i + 1, 2)), mm = std::stoi(text.substr(i + 4, 2));
    double off = hh * 3600 + mm * 60;
    t -= text[i] == '+' ? off : -off;
  }
  return t;
}

// Uses the wall clock, not the steady one, so that the result can be compared with the event dates
// from parseRfc3339.
inline double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LiveServer {
 public:
  LiveServer() = default;
  explicit LiveServer(ChildEnv env) : server_(std::move(env)) {}

  ServerProcess& process() { return server_; }
  int port() const { return server_.port(); }

  // Returns an empty string when the reply holds no id; a bad status only records a failure and
  // the test goes on.
  std::string startSession(int threads = 4) {
    Reply r = server_.request("POST", "/api/test/start", "{\"threads\":" + std::to_string(threads) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex("\"id\":\"([0-9a-f.]+)\""))) return "";
    return m[1];
  }
  void stopSession(const std::string& id) {
    EXPECT_EQ(server_.request("POST", "/api/test/stop?id=" + id).status, 200);
  }
  std::string status() { return server_.request("GET", "/api/test/status").body; }

  // Gives the integer after the first "key": in the status, or -1 when there is none, so a missing
  // figure does not pass for 0. The key goes into the pattern unescaped. The body needs a variable
  // of its own because the match points into it.
  std::int64_t figure(const std::string& key) {
    std::smatch m;
    std::string body = status();
    if (!std::regex_search(body, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
  // Polls until the figure equals want, within `within`.
  bool figureReaches(const std::string& key, std::int64_t want,
                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
    // The figure is read at least once, even with a zero limit. Equality suits figures that
    // settle: a counter that jumps past `want` between two polls is missed, which is what
    // figureAtLeast is for.
    auto deadline = std::chrono::steady_clock::now() + within;
    do {
      if (figure(key) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Polls until the figure is at least want, within `within`.
  bool figureAtLeast(const std::string& key, std::int64_t want,
                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    do {
      if (figure(key) >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Returns the events in the order of the status body. The pattern needs "at" directly after
  // "type", so a field put between them would make events disappear from the result.
  std::vector<TimelineEvent> events() {
    std::vector<TimelineEvent> out;
    std::string body = status();
    std::regex re("\"type\":\"([a-z_]+)\",\"at\":\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back({(*it)[1], parseRfc3339((*it)[2])});
    return out;
  }

  // The raw upgrade request for the stream path.
  std::string upgradeRequest(const std::string& query, const std::string& method = "GET",
                             const std::string& extra = "") {
    // Each header line in `extra` must bring its own CRLF, since the last one here is the blank
    // line that ends the request head.
    return method + " /api/test/stream?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port()) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " + kKey + "\r\n" + extra + "\r\n";
  }

  // Opens a stream; the 101 answer is read and checked byte for byte.
  std::unique_ptr<StreamClient> openStream(const std::string& query) {
    auto client = std::make_unique<StreamClient>(connectLoopback(port()));
    client->send(upgradeRequest(query));
    std::string expected = std::string(
                               "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: ") +
                           kAccept + "\r\n\r\n";
    // Asks for exactly the length of the answer, because frames of a download may follow it at
    // once and belong to the caller's later reads. A mismatch is recorded, yet the client is still
    // returned.
    auto got = client->readExact(expected.size());
    EXPECT_EQ(got.value_or("<nothing>"), expected);
    return client;
  }

 private:
  ServerProcess server_;
};

}  // namespace zandrel::testing
