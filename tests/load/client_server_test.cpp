// zandrel-load against the real server on loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cutting_proxy.h"
#include "load/records.h"
#include "load_process.h"
#include "support/emulation.h"
#include "support/server_process.h"

namespace zandrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kDownloadMessage = 4194304;
constexpr std::int64_t kUploadMessage = 262144;

// The most a TCP socket's send buffer holds here (the third field of
// tcp_wmem); 4 MiB when it cannot be read.
std::int64_t maxSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::int64_t lo = 0, def = 0, hi = 0;
  return in >> lo >> def >> hi ? hi : 4194304;
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

json::value parseOutput(const LoadResult& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out << r.err;
  return v;
}

std::int64_t num(const json::value& v, const char* a, const char* b) { return v.at(a).at(b).to_number<std::int64_t>(); }

// The counts of a stopped session agree with the client's: every upload
// byte sent in whole messages was read by the server before the stop. The
// server counts download as the client's kernel acknowledges it, up to the
// stop; the client counts whole messages read, also those that finish after
// the stop. Per download stream the client may so count less by the part of
// a message it had not finished, and more by what was still unacknowledged
// in the send buffer at the stop plus the rest of the message under way.
TEST(LoadClient, CountsAgreeWithTheServerInEveryDirection) {
  ServerProcess server;
  struct Case {
    const char* dir;
    bool down;
    bool up;
    const char* read = "drop";  // how the client takes download payload
  };
  for (const Case& c : {Case{"both", true, true}, Case{"dl", true, false}, Case{"ul", false, true},
                        Case{"both", true, true, "copy"}}) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.read);
    LoadResult r = runLoadProgram({"--url", url(server.port()), "--threads", "2", "--seconds", "1.5", "--dir",
                                   c.dir, "--read", c.read, "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json::value v = parseOutput(r);
    EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
    EXPECT_EQ(v.at("streams_opened").as_int64(), 2);
    EXPECT_GE(v.at("intervals").as_array().size(), 2u);

    const std::int64_t up = num(v, "local", "upload_bytes");
    EXPECT_EQ(up, num(v, "local", "upload_messages") * kUploadMessage);
    EXPECT_EQ(num(v, "server", "upload_bytes"), up);
    EXPECT_EQ(up > 0, c.up);

    const std::int64_t down = num(v, "local", "download_bytes");
    const std::int64_t server_down = num(v, "server", "download_bytes");
    EXPECT_EQ(down, num(v, "local", "download_messages") * kDownloadMessage);
    EXPECT_GT(down - server_down, -2 * kDownloadMessage);
    EXPECT_LE(down - server_down, 2 * (kDownloadMessage + maxSendBuffer()));
    EXPECT_EQ(server_down > 0, c.down);

    const json::array& events = v.at("events").as_array();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().at("type").as_string(), "started");
    EXPECT_EQ(events.back().at("type").as_string(), "stopped");
  }
  // The text form: a header, interval lines and the summary.
  LoadResult text = runLoadProgram({"--url", url(server.port()), "--threads", "1", "--seconds", "1.2"});
  ASSERT_EQ(text.rc, 0) << text.err;
  EXPECT_NE(text.out.find("Server down"), std::string::npos);
  // Two lines: the first whole second (ticks may come a little late) and the rest.
  EXPECT_NE(text.out.find("\n  0.00-1."), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("-1.2"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Download "), std::string::npos);
  EXPECT_NE(text.out.find("Timeline:"), std::string::npos);
  EXPECT_NE(text.out.find("\nLink (host's view): 127.0.0.1: the client is this host (127.0.0.1 is a loopback "
                          "address)\nOwn Wi-Fi: none (the connection runs over lo, which is not wireless)\n"),
            std::string::npos)
      << text.out;
}

TEST(LoadClient, RefusedStartSuggestsJoinAndJoinLeavesTheSessionRunning) {
  ServerProcess server;
  Reply started = server.request("POST", "/api/test/start", R"({"threads":3})");
  ASSERT_EQ(started.status, 200);
  auto session = load::parseSession(started.body);
  ASSERT_TRUE(session);

  LoadResult refused = runLoadProgram({"--url", url(server.port()), "--seconds", "1"});
  EXPECT_EQ(refused.rc, 4);
  EXPECT_EQ(refused.err, "zandrel-load: a test is already running on " + url(server.port()) +
                             "; run with --join to take part in it\n");

  LoadResult joined = runLoadProgram({"--url", url(server.port()), "--seconds", "1", "--join", "--json"});
  ASSERT_EQ(joined.rc, 0) << joined.err;
  json::value v = parseOutput(joined);
  EXPECT_EQ(v.at("id").as_string(), session->id);
  EXPECT_EQ(v.at("threads").as_int64(), 3);
  EXPECT_EQ(v.at("streams_opened").as_int64(), 3);
  EXPECT_GT(num(v, "local", "download_bytes"), 0);
  EXPECT_GT(num(v, "local", "upload_bytes"), 0);
  auto after = load::parseSnapshot(server.request("GET", "/api/test/status").body);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "running");
  EXPECT_EQ(after->id, session->id);
}

TEST(LoadClient, NothingToJoinAndNoServer) {
  ServerProcess server;
  LoadResult idle = runLoadProgram({"--url", url(server.port()), "--join"});
  EXPECT_EQ(idle.rc, 4);
  EXPECT_EQ(idle.err, "zandrel-load: no test is running on " + url(server.port()) + " to join (state idle)\n");

#if defined(__mips__)
  ZANDREL_SKIP_IF_EMULATED("qemu hands SO_ERROR over untranslated, and the host's errno numbers are not MIPS's");
#endif
  const int nobody = freePort();
  LoadResult none = runLoadProgram({"--url", url(nobody), "--seconds", "1"});
  EXPECT_EQ(none.rc, 3);
  EXPECT_EQ(none.err, "zandrel-load: cannot reach " + url(nobody) + ": Connection refused\n");

  LoadResult usage = runLoadProgram({"--threads", "65"});
  EXPECT_EQ(usage.rc, 2);
  EXPECT_EQ(usage.err.rfind("zandrel-load: --threads must be a whole number from 1 to 64\nusage:", 0), 0u);
}

TEST(LoadClient, SessionStoppedElsewhereEndsTheRun) {
  ServerProcess server;
  LoadProcess client({"--url", url(server.port()), "--threads", "2", "--seconds", "20", "--json"});
  std::optional<load::Snapshot> snap;
  for (int i = 0; i < 100; ++i) {  // until its streams are open
    snap = load::parseSnapshot(server.request("GET", "/api/test/status").body);
    if (snap && snap->active_streams == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(snap && snap->active_streams == 2);
  ASSERT_EQ(server.request("POST", "/api/test/stop?id=" + snap->id).status, 200);
  LoadResult r = client.wait(10s);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("zandrel-load: the session was ended by someone else (state stopped)\n"), std::string::npos)
      << r.err;
  json::value v = parseOutput(r);
  EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
}

TEST(LoadClient, ABrokenStreamIsReportedAndTheOthersRunOn) {
  ServerProcess server;
  CuttingProxy proxy(server.port(), 8 << 20);
  LoadResult r = runLoadProgram({"--url", url(proxy.port()), "--threads", "4", "--seconds", "2", "--json"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find(": refused with status 404: session not found\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": cut: "), std::string::npos) << r.err;
  json::value v = parseOutput(r);
  EXPECT_EQ(v.at("problems").as_array().size(), 2u);
  EXPECT_EQ(v.at("streams_opened").as_int64(), 3);
  EXPECT_EQ(v.at("server").at("state").as_string(), "stopped");
  // The two sound streams ran to the end: data moved in the last interval.
  const json::array& iv = v.at("intervals").as_array();
  ASSERT_GE(iv.size(), 2u);
  EXPECT_GT(iv.back().at("download_mbps").to_number<double>(), 0);
  EXPECT_GT(iv.back().at("upload_mbps").to_number<double>(), 0);
}

// --json-stream: one object a line, each line out when it happens (the
// start and the first seconds are there while the run goes on), the end
// being the --json summary with its responsiveness. --csv: a header and one
// row a second.
TEST(LoadClient, StreamsJsonLinesAndCsvRows) {
  ServerProcess server;
  LoadProcess streaming({"--url", url(server.port()), "--threads", "2", "--seconds", "3", "--idle-seconds", "0.5",
                         "--json-stream"});
  std::string early;
  for (int i = 0; i < 60 && std::count(early.begin(), early.end(), '\n') < 2; ++i) {  // 3 s of the run's 4
    std::this_thread::sleep_for(50ms);
    early = streaming.outSoFar();
  }
  LoadResult r = streaming.wait(30s);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_GE(std::count(early.begin(), early.end(), '\n'), 2) << "lines held back until the end: " << early;
  EXPECT_EQ(early.find("\"event\":\"end\""), std::string::npos) << "read only after the end";
  EXPECT_EQ(r.out.rfind(early, 0), 0u);

  std::vector<json::value> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines.front().at("event").as_string(), "start");
  EXPECT_EQ(lines.front().at("threads").as_int64(), 2);
  EXPECT_GE(lines.front().at("idle_samples").as_int64(), 3);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("event").as_string(), "interval");
    EXPECT_GT(lines[i].at("download_mbps").to_number<double>(), 0);
  }
  const json::value& end = lines.back();
  EXPECT_EQ(end.at("event").as_string(), "end");
  EXPECT_EQ(end.at("intervals").as_array().size(), lines.size() - 2);
  const json::value& x = end.at("responsiveness");
  EXPECT_GE(x.at("samples").at("foreign").as_int64(), 20);
  // Self samples are TCP_INFO's RTT, of which qemu-user hands back nothing.
  if (!emulated()) {
    EXPECT_GE(x.at("samples").at("self").as_int64(), 1);
  }
  EXPECT_GT(x.at("rpm").to_number<double>(), 0);
  EXPECT_FALSE(x.at("band").as_string().empty());
  EXPECT_LE(x.at("loaded_ms").at("median").to_number<double>(), x.at("loaded_ms").at("p90").to_number<double>());
  // The host's view of this client's link, at the start and the end: on
  // loopback nothing but the reason; no Wi-Fi of its own, and so no nominal
  // rate to put the figures against.
  for (const json::value* link : std::initializer_list<const json::value*>{
           &lines.front().at("link"), &end.at("link").at("start"), &end.at("link").at("end")}) {
    EXPECT_EQ(link->at("client_ip").as_string(), "127.0.0.1");
    EXPECT_EQ(link->at("reason").as_string(), "the client is this host (127.0.0.1 is a loopback address)");
    EXPECT_TRUE(link->at("speed_mbps").is_null());
  }
  EXPECT_TRUE(end.at("own_wifi").at("station").is_null());
  EXPECT_FALSE(end.at("own_wifi").at("reason").as_string().empty());
  EXPECT_TRUE(end.at("against_nominal").as_object().empty());

  std::vector<std::string> csv_args = {"--url", url(server.port()), "--threads", "1", "--seconds", "2.5", "--csv",
                                       "--idle-seconds", "0"};
  // qemu-user passes no TCP_CONGESTION through to the kernel.
  if (!emulated()) csv_args.insert(csv_args.end(), {"--congestion", "reno"});
  LoadResult csv = runLoadProgram(csv_args);
  ASSERT_EQ(csv.rc, 0) << csv.err;
  std::istringstream rows(csv.out);
  std::string row;
  ASSERT_TRUE(std::getline(rows, row));
  EXPECT_EQ(row, "seconds,download_mbps,upload_mbps,loaded_ms,nominal_download_mbps,nominal_upload_mbps");
  int count = 0;
  double last = 0, up_sum = 0;
  while (std::getline(rows, row)) {
    ++count;
    double seconds = 0, down = 0, up = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%lf,%lf,", &seconds, &down, &up), 3) << row;
    EXPECT_EQ(row.substr(row.size() - 2), ",,") << "no nominal rate on loopback: " << row;
    EXPECT_GT(seconds, last);
    EXPECT_GT(down, 0) << csv.out;
    // The client counts an upload message once it is all written; under
    // emulation its first may take longer than the first second.
    if (!emulated()) {
      EXPECT_GT(up, 0) << csv.out;
    }
    up_sum += up;
    last = seconds;
  }
  EXPECT_GT(up_sum, 0) << csv.out;
  EXPECT_EQ(count, 3) << csv.out;  // 1, 2 and 2.5 s
  // The stop's own row, not a third whole second; a busy machine delays the
  // stop by a few tenths (2.64 s seen with the load average at 11).
  EXPECT_NEAR(last, 2.5, 0.4);
}

// A congestion control the kernel does not have is refused before a
// session starts.
TEST(LoadClient, AnUnknownCongestionControlIsRefusedBeforeTheTest) {
  ServerProcess server;
  LoadResult r = runLoadProgram({"--url", url(server.port()), "--congestion", "nosuch", "--seconds", "1"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, "zandrel-load: cannot use the congestion control nosuch: No such file or directory\n");
  auto status = load::parseSnapshot(server.request("GET", "/api/test/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "idle");
}

}  // namespace
}  // namespace zandrel::testing
