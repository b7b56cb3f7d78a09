// The real server on a loopback port: exact replies, the request log, and
// the entry point's behaviour.
#include <gtest/gtest.h>

#include <regex>

#include "support/server_process.h"
#include "support/emulation.h"

namespace zandrel::testing {
namespace {

// Runs the binary with args and env to completion (bounded); rc -1 when it
// was killed at the limit.
ChildResult runBinary(const std::vector<std::string>& args, ChildEnv env, std::chrono::milliseconds limit) {
  // The program path goes in first as argv[0], so the first of the caller's args is what the
  // program sees as argv[1].
  std::vector<std::string> argv{ZANDREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChild(argv, {.env = std::move(env)}, limit);
}

// Runs the binary as a server: waits (up to 10 s, however slow a sanitizer
// build on a busy machine starts) for its first line of output, then lets
// it run `after` more and kills it if it is still running (rc -1).
ChildResult runServing(const std::vector<std::string>& args, ChildEnv env,
                       std::chrono::milliseconds after) {
  std::vector<std::string> argv{ZANDREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, {.env = std::move(env)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three things end the wait: a complete first line, the child ending by itself, or the deadline.
  // Testing running() as well means that a server which fails at once does not cost the full ten
  // seconds.
  while (child.running() && child.outSoFar().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The time in `after` counts from here, not from the launch, so a slow start does not use it up.
  return child.wait(after);
}

// The whole line with its newline, since the tests compare it with all of stdout. A binary built
// with another version, commit or build time fails them.
const std::string kVersion = "zandrel 1.0.5 (commit local, built 2026-09-07T04:22:42Z)\n";

TEST(EntryPoint, VersionRequests) {
  using namespace std::chrono_literals;
  // The element type of the list is deduced from the first entry alone, so only that one spells
  // out its vector type. The last row shows that whatever follows the version argument is ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"--version"}, {"version"},
                                        {"--version", "extra", "args"}}) {
    // A server start would print its listening line, so the exact match on stdout below also
    // proves that the port setting was never acted on.
    ChildResult r = runBinary(args, {{"APP_PORT_WEB", "1"}}, 5s);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryPoint, OtherArgumentsStartTheServer) {
  ZANDREL_SKIP_IF_EMULATED("the server must be listening within 300 ms, less than the emulator's start-up");
  using namespace std::chrono_literals;
  // Not version requests: the server starts (and is stopped by the time limit).
  for (std::vector<std::string> args : {std::vector<std::string>{"-V"}, {"-version"}, {"--v"}, {"x", "--version"}}) {
    // A port looked up as free can be taken before the server binds it when
    // many tests run at once: then the server says so and ends, and it is
    // started again on another.
    int port = 0;
    // Declared outside the retry loop so that the checks below see the last attempt. If all five
    // ports were taken, they fail and print its stderr.
    ChildResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freePort();
      r = runServing(args, {{"APP_PORT_WEB", std::to_string(port)}}, 300ms);
      // Only a lost race for the port is tried again. Any other outcome leaves the loop at once,
      // so a real failure is not hidden by a later attempt.
      if (r.err.find("address already in use") == std::string::npos) break;
    }
    // An rc of -1 is the success here: the process was still serving when its time ran out. A
    // server that ended by itself would report its own exit code.
    EXPECT_EQ(r.rc, -1) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "[zandrel] listening on :" + std::to_string(port) + "\n");
  }
}

TEST(EntryPoint, PortPrecedenceAndFatalLine) {
  using namespace std::chrono_literals;
  // A live server keeps its port taken for the whole test, so each later attempt to bind that port
  // fails and the process ends by itself with an error that names the address.
  ServerProcess holder;
  std::string held = std::to_string(holder.port());
  // The version request opens nothing, so it works while the port is held.
  EXPECT_EQ(runBinary({"version"}, {{"APP_PORT_WEB", held}}, 5s).out, kVersion);

  // The address in the error reveals which variable was used. In the second row APP_PORT_WEB has
  // the held port and APP_PORT has 9, and the failure is on the held port, so APP_PORT_WEB goes
  // first.
  struct Case {
    std::optional<std::string> web;
    std::string port, address;
  } cases[] = {
      {std::nullopt, held, ":" + held},
      {held, "9", ":" + held},
      {"", held, ":" + held},
  };
  for (const auto& c : cases) {
    ChildResult r = runBinary({}, {{"APP_PORT_WEB", c.web}, {"APP_PORT", c.port}}, 5s);
    EXPECT_EQ(r.rc, 1);
    // The listening line is printed before the bind is tried, so it appears on stdout even when
    // the bind fails.
    EXPECT_EQ(r.out, "[zandrel] listening on " + c.address + "\n");
    EXPECT_EQ(r.err, "fatal: listen tcp " + c.address + ": bind: address already in use\n");
  }
  // 99999 is all digits but above 65535, the highest TCP port. It too must end the program, not
  // wrap round to some other port.
  ChildResult bad = runBinary({}, {{"APP_PORT_WEB", "99999"}}, 5s);
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.out, "[zandrel] listening on :99999\n");
  // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
  // reason after the address is left open.
  EXPECT_EQ(bad.err.rfind("fatal: listen tcp :99999: ", 0), 0u) << bad.err;

  // Only decimal ports: a service name would need the C library's name
  // service, which a statically linked program cannot load.
  for (std::string port : {"http", "80a", "+80", " 80", "0x50"}) {
    // Lenient number parsing would let several of these through: std::stoi reads "80a", "+80" and
    // " 80" as 80, and "0x50" is 80 when the base is detected. The port must be digits from end to
    // end.
    ChildResult r = runBinary({}, {{"APP_PORT_WEB", port}}, 5s);
    EXPECT_EQ(r.rc, 1) << port;
    EXPECT_EQ(r.out, "[zandrel] listening on :" + port + "\n");
    EXPECT_EQ(r.err, "fatal: listen tcp :" + port + ": invalid port (not a decimal number from 0 to 65535)\n");
  }
}

// An entry with a leading dot covers the domain itself and names at any depth below it, while a
// plain entry is a single name. Blanks around an entry do not count.
TEST(EntryPoint, FurtherHostNamesFromTheEnvironment) {
  ServerProcess server(ChildEnv{{"APP_ALLOWED_HOSTS", " speed.example.com, .corp.example"}});
  // The port and a final dot in the Host header do not affect the match. The last row begins with
  // an allowed name but ends in another domain, so comparing only the beginning would wrongly let
  // it in; refused hosts get 421.
  for (auto [host, status] : {std::pair{"speed.example.com:8764", 200}, {"a.b.corp.example", 200},
                              {"corp.example.", 200}, {"evil.example", 421},
                              {"speed.example.com.evil.example", 421}}) {
    Reply r = parseReply(server.rawExchange(std::string("GET /api/ping HTTP/1.1\r\nHost: ") + host +
                                            "\r\n\r\n"));
    EXPECT_EQ(r.status, status) << host;
  }
  // An entry that is no name stops the server at once with the reason.
  ChildResult bad =
      runBinary({}, {{"APP_PORT_WEB", "0"}, {"APP_ALLOWED_HOSTS", "a.example,b.example:80"}}, std::chrono::seconds(5));
  EXPECT_EQ(bad.rc, 1);
  // The message quotes the one bad entry, not the whole list: a.example is fine, and b.example:80
  // fails because of its port.
  EXPECT_EQ(bad.err.rfind("fatal: APP_ALLOWED_HOSTS: \"b.example:80\" is not a host name", 0), 0u)
      << bad.err;
}

// The benchmark variables: a value that is none of theirs stops the server
// at once with the reason.
TEST(EntryPoint, AnUnknownBenchmarkSettingStopsTheServer) {
  const struct {
    const char* name;
    const char* value;
    const char* fatal;
  } cases[] = {
      {"ZANDREL_DOWNLOAD_PATH", "zerocopy", "fatal: ZANDREL_DOWNLOAD_PATH: \"zerocopy\" is none of auto, sendfile, write"},
      {"ZANDREL_TURNS", "fair", "fatal: ZANDREL_TURNS: \"fair\" is neither even nor balanced"},
  };
  for (const auto& c : cases) {
    ChildResult bad = runBinary({}, {{"APP_PORT_WEB", "0"}, {c.name, c.value}}, std::chrono::seconds(5));
    EXPECT_EQ(bad.rc, 1) << c.name;
    // Searched for anywhere in stderr, unlike the prefix checks above, so other output may come
    // before the fatal line.
    EXPECT_NE(bad.err.find(c.fatal), std::string::npos) << bad.err;
  }
}

// This needs the fixed port 8764, which something else on the machine may hold. The listening line
// is printed before the bind, so the check on stdout holds even then, and the exit code is not
// looked at.
TEST(EntryPoint, DefaultPort) {
  using namespace std::chrono_literals;
  ChildResult r = runServing({}, {{"APP_PORT_WEB", std::nullopt}, {"APP_PORT", std::nullopt}}, 300ms);
  EXPECT_EQ(r.out, "[zandrel] listening on :8764\n");
}

// GoogleTest builds a new fixture object for each TEST_F, so each test has its own server process
// and no session or log line carries over from another test.
class Http : public ::testing::Test {
 protected:
  ServerProcess server_;
};

// Error replies go through this check even when their body is JSON text: they are still sent as
// text/plain.
void expectPlain(const Reply& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

void expectJson(const Reply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // back() on an empty string is undefined, so this must be an ASSERT. It leaves only this helper;
  // the calling test goes on.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
}

// Holds only on a server that has not run a session yet. The record then has no id, and events is
// null, not an empty array.
TEST_F(Http, StatusBeforeAnyStart) {
  Reply r = server_.request("GET", "/api/test/status");
  expectJson(r);
  EXPECT_EQ(r.body,
            R"({"state":"idle","threads":0,"active_streams":0,"elapsed_seconds":0,"download_bytes":0,)"
            R"("upload_bytes":0,"download_mbps":0,"upload_mbps":0,"last_download_mbps":0,"last_upload_mbps":0,)"
            R"("peak_download_mbps":0,"peak_upload_mbps":0,"average_download_mbps":0,"average_upload_mbps":0,)"
            R"("events":null})"
            "\n");
}

TEST_F(Http, StartStatusStop) {
  Reply start = server_.request("POST", "/api/test/start", R"({"threads":4})");
  expectJson(start);
  std::smatch m;
  // regex_match must cover the whole body, so an extra field or a missing newline fails. The
  // matches in m point into start.body, which is why the id is copied into a string of its own.
  ASSERT_TRUE(std::regex_match(start.body, m, std::regex(R"re(\{"id":"([0-9a-f]{24})","threads":4\}\n)re")))
      << start.body;
  std::string id = m[1];

  // The first session is still running, so even an identical start is refused and does not replace
  // it.
  expectPlain(server_.request("POST", "/api/test/start", R"({"threads":4})"), 409,
              "{\"error\":\"test already running\"}\n");

  Reply status = server_.request("GET", "/api/test/status?ignored=1");
  expectJson(status);
  EXPECT_NE(status.body.find(R"("id":")" + id + R"(","state":"running","threads":4)"), std::string::npos);

  // No id, an empty id and a wrong id get the same answer, and none of them stops the running
  // session: the stop with the real id still works afterwards.
  for (const char* bad : {"/api/test/stop", "/api/test/stop?id=", "/api/test/stop?id=abc"}) {
    expectPlain(server_.request("POST", bad), 404, "{\"error\":\"session not found\"}\n");
  }
  Reply stop = server_.request("POST", "/api/test/stop?id=" + id);
  expectJson(stop);
  EXPECT_NE(stop.body.find(R"("state":"stopped")"), std::string::npos);
  // Stopping a stopped session succeeds again, so a client may repeat the request without harm.
  Reply again = server_.request("POST", "/api/test/stop?id=" + id);
  expectJson(again);
  // The second stop adds no event.
  auto count = [](const std::string& s) {
    std::size_t n = 0;
    // Stepping p one past the start of a match keeps find from returning the same one for ever.
    for (std::size_t p = 0; (p = s.find("\"type\":\"stopped\"", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_EQ(count(again.body), 1u);

  Reply restart = server_.request("POST", "/api/test/start", R"({"threads":1})");
  expectJson(restart);
  EXPECT_EQ(restart.body.find(id), std::string::npos);
  // Once a new session has begun, the old id is unknown, although stopping it twice worked before
  // the restart.
  expectPlain(server_.request("POST", "/api/test/stop?id=" + id), 404, "{\"error\":\"session not found\"}\n");
}

TEST_F(Http, StartRefusals) {
  const std::string threads_error = "{\"error\":\"threads must be between 1 and 64\"}\n";
  // 0 and 65 lie just outside the range. The others are a string, non-integer notations (4.0
  // counts as one), a missing field, no body and broken JSON, all with the same message. None may
  // start a session, or the valid start at the end would get 409.
  for (std::string body : {R"({"threads":0})", R"({"threads":65})", R"({"threads":"4"})",
                           R"({"threads":4.5})", R"({"threads":4.0})", "{}", "", "{oops"}) {
    expectPlain(server_.request("POST", "/api/test/start", body), 400, threads_error);
  }
  expectPlain(server_.request("GET", "/api/test/start"), 405, "method not allowed\n");
  // Method names are case-sensitive, so "post" is not POST.
  expectPlain(server_.request("post", "/api/test/start", R"({"threads":1})"), 405, "method not allowed\n");
  expectPlain(server_.request("HEAD", "/api/test/status"), 405, "");  // HEAD: no body on the wire
  expectPlain(server_.request("GET", "/api/test/stop"), 405, "method not allowed\n");
  EXPECT_FALSE(server_.request("HEAD", "/api/test/status").hasHeader("Allow"));

  // Past the ceiling: refused, and the connection is closed after the reply.
  std::string padded = "{" + std::string(5000, ' ') + R"("threads":2})";
  // The blanks stand inside the object, so its closing brace is the last of 5013 bytes and the
  // value is not complete before the ceiling is passed.
  Reply big = server_.request("POST", "/api/test/start", padded);
  expectPlain(big, 400, threads_error);
  EXPECT_EQ(big.header("Connection"), "close");

  // A long body whose first value is complete early is accepted.
  std::string longer = R"({"threads":2})" + std::string(10000 - 13, ' ');
  // Here the object takes the first 13 bytes and 9987 blanks follow, 10000 in all. The body is
  // longer than the refused one, so what counts is where the value ends, not the total length.
  Reply ok = server_.request("POST", "/api/test/start", longer);
  expectJson(ok);
  EXPECT_NE(ok.body.find(R"("threads":2)"), std::string::npos);
  EXPECT_NE(ok.header("Connection"), "close");
}

TEST_F(Http, KeepAliveAndLongBodiesOnOneConnection) {
  int fd = connectLoopback(server_.port());
  std::string host = "Host: x\r\n";
  std::string longer = R"({"threads":3})" + std::string(10000, ' ');
  // Content-Length covers the blanks too. If the server left them unread, they would be taken for
  // the beginning of the next request on this connection.
  sendAll(fd, "POST /api/test/start HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(longer.size()) +
                  "\r\n\r\n" + longer);
  Reply first = parseReply(readReply(fd));
  EXPECT_EQ(first.status, 200);
  // The unread rest of that body was drained: the next request works.
  sendAll(fd, "GET /api/test/status HTTP/1.1\r\n" + host + "\r\n");
  Reply second = parseReply(readReply(fd));
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("threads":3)"), std::string::npos);
  // Chunked bodies are decoded.
  sendAll(fd, "POST /api/test/start HTTP/1.1\r\n" + host +
                  "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"thr\r\n8\r\neads\":5}\r\n0\r\n\r\n");
  // The chunk sizes 5 and 8 join to {"threads":5}. The answer is 409 because the session with 3
  // threads, started on this same connection, is still running.
  Reply third = parseReply(readReply(fd));
  EXPECT_EQ(third.status, 409);
  close(fd);
}

TEST_F(Http, StaticFilesAndRedirects) {
  Reply page = server_.request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(page.header("Pragma"), "no-cache");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_FALSE(page.hasHeader("Last-Modified"));

  Reply head = server_.request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would send, so it is compared with the page fetched before.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));

  EXPECT_EQ(server_.request("GET", "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server_.request("GET", "/style.css").header("Content-Type"), "text/css; charset=utf-8");
  // Static files are served for POST as well; the method check seen on the API routes does not
  // apply to them.
  EXPECT_EQ(server_.request("POST", "/icon-fill.png").header("Content-Type"), "image/png");

  Reply index = server_.request("GET", "/index.html?x=1");
  EXPECT_EQ(index.status, 301);
  // The redirect is relative and keeps the query, so it also works where the page is served below
  // a path prefix.
  EXPECT_EQ(index.header("Location"), "./?x=1");

  // API routes match exactly: a trailing slash, other letter case or a further segment gives a
  // plain 404, not a redirect or the route's own answer.
  for (const char* path : {"/missing.txt", "/api/ping/", "/API/PING", "/api/test/start/x"}) {
    Reply r = server_.request("GET", path);
    expectPlain(r, 404, "404 page not found\n");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_FALSE(r.hasHeader("Cache-Control"));
  }

  struct Case {
    const char* target;
    const char* location;
  } unclean[] = {
      {"//api/test/status", "/api/test/status"},
      {"/api/./test/status?a=b", "/api/test/status?a=b"},
      {"/x/../app.js", "/app.js"},
  };
  for (const auto& c : unclean) {
    Reply r = server_.request("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // The body repeats the target escaped: a query cannot carry markup into it.
  Reply marked = server_.request("GET", "/x/..?\"><script>alert('&')</script>");
  EXPECT_EQ(marked.status, 301);
  // The header carries the query unchanged, while the HTML body below must have its quotes, angle
  // brackets and ampersand escaped.
  EXPECT_EQ(marked.header("Location"), "/?\"><script>alert('&')</script>");
  EXPECT_EQ(marked.body,
            "<a href=\"/?&quot;&gt;&lt;script&gt;alert(&#39;&amp;&#39;)&lt;/script&gt;\">Moved "
            "Permanently</a>.\n\n");
}

TEST_F(Http, MalformedRequestsGet400AndAClosedConnection) {
  for (std::string raw : {std::string("GET / HTTP/1.1\r\n\r\n"),  // no Host
                          std::string("NOT A REQUEST\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
                          std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    // Each bad request gets a new connection, since the server closes the old one after its 400.
    int fd = connectLoopback(server_.port());
    sendAll(fd, raw);
    std::string got = readUntilClose(fd);
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw << "\n" << got;
  }
  // HTTP/1.0 needs no Host.
  int fd = connectLoopback(server_.port());
  // An HTTP/1.0 connection closes after the reply unless the client asks to keep it, so reading
  // until the close yields the whole reply.
  sendAll(fd, "GET /api/test/status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parseReply(readUntilClose(fd)).status, 200);
  close(fd);
  // Still serving.
  EXPECT_EQ(server_.request("GET", "/api/test/status").status, 200);
}

TEST_F(Http, RequestLog) {
  server_.request("GET", "/api/test/status");
  server_.request("GET", "/api/system");
  server_.request("GET", "/api/test/stream");
  server_.request("GET", "/api/test/status/");
  server_.request("POST", "/api/test/start", R"({"threads":1})");
  server_.request("GET", "//x");
  // The log comes from another process through its stdout, so the last lines need a moment to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = server_.stdoutText();
  std::istringstream in(log);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Six requests leave three entries after the listening line: the exact status, system and stream
  // paths are not logged, but the status path with a trailing slash is. An ASSERT, because the
  // indexing below needs all four lines.
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0], "[zandrel] listening on :" + std::to_string(server_.port()));
  std::regex entry(R"(\[(\w+)\] (\S+) 127\.0\.0\.1:\d+ ([0-9.]+(ns|µs|ms|s)))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, entry)) << lines[1];
  EXPECT_EQ(m[2], "/api/test/status/");
  ASSERT_TRUE(std::regex_match(lines[2], m, entry)) << lines[2];
  EXPECT_EQ(m[1], "POST");
  EXPECT_EQ(m[2], "/api/test/start");
  ASSERT_TRUE(std::regex_match(lines[3], m, entry)) << lines[3];
  // The target is logged as the client sent it, with both slashes.
  EXPECT_EQ(m[2], "//x");
}

}  // namespace
}  // namespace zandrel::testing
