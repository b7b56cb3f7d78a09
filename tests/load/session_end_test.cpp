// How a run of zandrel-load ends, against the real server on loopback:
// every way out stops the session it started, and a joining run reports its
// own bytes beside the session's.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cfg/config.h"
#include "cutting_proxy.h"
#include "load/records.h"
#include "load_process.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

// The process has a handler for `sig` (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
  }
  return false;
}

namespace json = boost::json;
using namespace std::chrono_literals;

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

json::value parseOutput(const LoadResult& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out << r.err;
  return ec ? json::value() : v;
}

std::optional<load::Snapshot> status(ServerProcess& server) {
  return load::parseSnapshot(server.request("GET", "/api/test/status").body);
}

// Waits until the server's session has `streams` streams open.
std::optional<load::Snapshot> waitForStreams(ServerProcess& server, std::int64_t streams) {
  std::optional<load::Snapshot> snap;
  for (int i = 0; i < 200; ++i) {
    snap = status(server);
    if (snap && snap->state == "running" && snap->active_streams == streams) return snap;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(LoadClient, PrintsItsVersionLine) {
  LoadResult r = runLoadProgram({"--version"});
  EXPECT_EQ(r.rc, 0);
  const std::string server_line = cfg::versionLine();  // "zandrel <version> (...)\n"
  EXPECT_EQ(r.out, "zandrel-load" + server_line.substr(std::string("zandrel").size()));
  EXPECT_EQ(r.err, "");
}

// Ctrl-C, a TERM and the loss of every stream all end with the session that
// the run started in the state "stopped", never left "interrupted".
TEST(LoadClient, EveryWayOutStopsTheSession) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ServerProcess server;
    LoadProcess client(
        {"--url", url(server.port()), "--threads", "2", "--seconds", "60", "--json"});
    ASSERT_TRUE(waitForStreams(server, 2));
    std::this_thread::sleep_for(300ms);
    client.signal(sig);
    LoadResult r = client.wait(20s);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("zandrel-load: interrupted; ending the test\n"), std::string::npos)
        << r.err;
    json::value v = parseOutput(r);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
    EXPECT_GE(v.at("intervals").as_array().size(), 1u);
    auto after = status(server);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "stopped");
  }
  {
    // A signal during the idle baseline ends the run there: no session.
    SCOPED_TRACE("SIGINT before the test");
    ServerProcess server;
    LoadProcess client({"--url", url(server.port()), "--idle-seconds", "30", "--json"});
    // Signalled once it catches the signal (a sanitizer build on a busy
    // machine may take longer than any fixed pause to get there), early in
    // the 30 s baseline.
    for (int i = 0; i < 1000 && !catchesSignal(client.pid(), SIGINT); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    client.signal(SIGINT);
    LoadResult r = client.wait(10s);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.err, "zandrel-load: interrupted before the test began\n");
    auto after = status(server);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "idle");
  }
  {
    SCOPED_TRACE("every stream cut");
    ServerProcess server;
    CuttingProxy proxy(server.port(), 8 << 20, CuttingProxy::Mode::every_stream);
    LoadResult r =
        runLoadProgram({"--url", url(proxy.port()), "--threads", "3", "--seconds", "20", "--json"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("zandrel-load: every stream has ended\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zandrel-load: stream 2: cut: "), std::string::npos) << r.err;
    json::value v = parseOutput(r);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("streams_opened").as_int64(), 3);
    EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
    auto after = status(server);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "stopped");
    EXPECT_EQ(after->id, v.at("id").as_string());
  }
}

// A run that joins another's session says that it adopts the session's
// thread count, reports the bytes of its own streams, and sets the
// session's totals (every participant's) beside them without subtracting.
TEST(LoadClient, AJoinedRunReportsItsOwnBytes) {
  ServerProcess server;
  LoadProcess owner({"--url", url(server.port()), "--threads", "1", "--seconds", "6", "--json"});
  auto running = waitForStreams(server, 1);
  ASSERT_TRUE(running);
  std::this_thread::sleep_for(500ms);  // the owner's bytes are in the session before the join

  LoadResult joined = runLoadProgram(
      {"--url", url(server.port()), "--join", "--threads", "3", "--seconds", "1.5", "--json"});
  ASSERT_EQ(joined.rc, 0) << joined.err;
  EXPECT_EQ(joined.err, "zandrel-load: joined session " + running->id +
                            "; adopting its thread count: 1 stream (--threads 3 is ignored)\n");
  json::value v = parseOutput(joined);
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v.at("joined").as_bool());
  EXPECT_EQ(v.at("threads").as_int64(), 1);
  EXPECT_EQ(v.at("streams_opened").as_int64(), 1);
  EXPECT_TRUE(v.at("difference").is_null());
  const auto own = v.at("local").at("download_bytes").to_number<std::int64_t>();
  const auto own_lines = v.at("average").at("download_bytes").to_number<std::int64_t>();
  const auto own_at_end = v.at("at_end").at("download_bytes").to_number<std::int64_t>();
  const auto session = v.at("server").at("download_bytes").to_number<std::int64_t>();
  EXPECT_GT(own_lines, 0);
  EXPECT_LE(own_lines, own_at_end);
  EXPECT_LE(own_at_end, own);
  EXPECT_GT(v.at("local").at("upload_bytes").to_number<std::int64_t>(), 0);
  // The session's count holds the owner's bytes from before the join as
  // well as the joined run's own.
  EXPECT_GT(session, own);
  EXPECT_EQ(v.at("server").at("state").as_string(), "running");

  // The owner learns that someone else took part.
  LoadResult first = owner.wait(30s);
  EXPECT_EQ(first.rc, 0) << first.err;
  json::value o = parseOutput(first);
  ASSERT_TRUE(o.is_object());
  EXPECT_TRUE(o.at("shared").as_bool());
  EXPECT_TRUE(v.at("shared").as_bool());  // the owner's stream, beside its own
  auto after = status(server);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "stopped");
}

}  // namespace
}  // namespace zandrel::testing
