/*
 * Pins how the load program's command line is turned into settings. parseOptions takes the
 * arguments without the program name and returns the options together with an error text, and an
 * empty error means the arguments were accepted, so the tests check it before they trust the
 * options. The URL parser, the version line and the notice for joining a session are checked
 * directly as well. Everything runs in-process on literal input, with no server, and the tests
 * share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/options.h"

namespace zandrel::load {
namespace {

// An empty argument list is valid and gives a complete set of options.
TEST(Options, Defaults) {
  ParsedOptions p = parseOptions({});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.hostPort(), "127.0.0.1:8764");
  EXPECT_EQ(p.options.threads, 4);
  EXPECT_EQ(p.options.dir, Direction::both);
  EXPECT_EQ(p.options.seconds, 10);
  EXPECT_FALSE(p.options.join);
  EXPECT_FALSE(p.options.json);
  EXPECT_FALSE(p.options.json_stream);
  EXPECT_FALSE(p.options.csv);
  EXPECT_EQ(p.options.congestion, "");
  EXPECT_EQ(p.options.idle_seconds, 2);
  EXPECT_EQ(p.options.read, DownloadRead::drop);
}

TEST(Options, ReadsTheResponsivenessAndStreamingOptions) {
  ParsedOptions p = parseOptions({"--congestion", "cubic", "--idle-seconds=0", "--json-stream", "--read", "copy"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.read, DownloadRead::copy);
  EXPECT_EQ(p.options.congestion, "cubic");
  // Zero is accepted here, while --seconds refuses it: a run may go without an idle phase but not
  // without a duration.
  EXPECT_EQ(p.options.idle_seconds, 0);
  EXPECT_TRUE(p.options.json_stream);
  // A second parse is needed because --csv and --json-stream exclude each other. The value 2.5 has
  // an exact binary form, so comparing it with EXPECT_EQ is sound.
  p = parseOptions({"--csv", "--idle-seconds", "2.5"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.csv);
  EXPECT_EQ(p.options.idle_seconds, 2.5);
}

TEST(Options, ReadsEveryOptionInBothForms) {
  ParsedOptions p = parseOptions(
      {"--url", "http://[::1]:9000/", "--threads=64", "--dir", "ul", "--seconds", "2.5", "--join", "--json"});
  ASSERT_EQ(p.error, "");
  // The brackets of an IPv6 literal are dropped from host and put back by hostPort(), where they
  // keep the address's colons apart from the port's.
  EXPECT_EQ(p.options.host, "::1");
  EXPECT_EQ(p.options.hostPort(), "[::1]:9000");
  EXPECT_EQ(p.options.threads, 64);
  EXPECT_EQ(p.options.dir, Direction::ul);
  EXPECT_EQ(directionText(p.options.dir), "ul");
  EXPECT_EQ(p.options.seconds, 2.5);
  EXPECT_TRUE(p.options.join);
  EXPECT_TRUE(p.options.json);
}

TEST(Options, RefusesBadArguments) {
  // The texts are compared whole, so rewording a message means changing its row. "nan" has its own
  // row because every ordered comparison with NaN is false: a check for values out of range would
  // let it through. The name of 16 characters is one too long for Linux, whose limit of 16
  // includes the closing NUL. "-1" is still read as the value of --idle-seconds, despite its dash,
  // and fails on the range.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--threads", "0"}, "--threads must be a whole number from 1 to 64"},
      {{"--threads", "65"}, "--threads must be a whole number from 1 to 64"},
      {{"--threads", "4x"}, "--threads must be a whole number from 1 to 64"},
      {{"--threads"}, "--threads needs a value"},
      {{"--dir", "DL"}, "--dir must be both, dl or ul"},
      {{"--read", "trunc"}, "--read must be drop or copy"},
      {{"--read"}, "--read needs a value"},
      {{"--seconds", "0"}, "--seconds must be a number above 0 and at most 86400"},
      {{"--seconds", "nan"}, "--seconds must be a number above 0 and at most 86400"},
      {{"--url", "https://host:1"}, "--url must look like http://HOST:PORT, not \"https://host:1\""},
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--json=yes"}, "--json takes no value"},
      {{"--version=2"}, "--version takes no value"},
      {{"--csv=1"}, "--csv takes no value"},
      {{"--json-stream=1"}, "--json-stream takes no value"},
      {{"--json", "--csv"}, "choose one of --json, --json-stream and --csv"},
      {{"--json-stream", "--json"}, "choose one of --json, --json-stream and --csv"},
      {{"--congestion"}, "--congestion needs a value"},
      {{"--congestion", "Cubic"}, "--congestion must name a congestion control, such as cubic"},
      {{"--congestion", "a_name_of_16_chr"}, "--congestion must name a congestion control, such as cubic"},
      {{"--congestion="}, "--congestion must name a congestion control, such as cubic"},
      {{"--idle-seconds", "-1"}, "--idle-seconds must be a number from 0 to 60"},
      {{"--idle-seconds", "61"}, "--idle-seconds must be a number from 0 to 60"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(parseOptions(args).error, error) << args[0];
}

TEST(Options, VersionAndHelpAreFlags) {
  for (const char* flag : {"--version", "-v"}) {
    ParsedOptions p = parseOptions({"--threads", "2", flag});
    ASSERT_EQ(p.error, "") << flag;
    EXPECT_TRUE(p.options.version) << flag;
  }
  EXPECT_FALSE(parseOptions({"--help"}).options.version);
  const std::string line = versionLine();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("zandrel-load ", 0), 0u) << line;
  EXPECT_NE(line.find(" (commit "), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

// --threads goes with --join (it is not an error), but the session's count
// wins; the notice says so, and names --threads only when it asked for
// another count.
TEST(Options, JoinAdoptsTheSessionsThreadCount) {
  ParsedOptions given = parseOptions({"--join", "--threads", "8"});
  ASSERT_EQ(given.error, "");
  EXPECT_TRUE(given.options.join);
  // The flag separates an explicit --threads from the default count, which the number alone cannot
  // do when someone asks for 4.
  EXPECT_TRUE(given.options.threads_given);
  EXPECT_EQ(given.options.threads, 8);
  ParsedOptions plain = parseOptions({"--join"});
  EXPECT_FALSE(plain.options.threads_given);

  struct Case {
    std::vector<std::string> args;
    std::int64_t session_threads;
    const char* notice;
  };
  // The session's count also picks the singular, "1 stream". With 8 asked for and 4 running, the
  // ignored option is named; with 4 and 4 it is not.
  const Case cases[] = {
      {{"--join"}, 4, "joined session ab12; adopting its thread count: 4 streams"},
      {{"--join"}, 1, "joined session ab12; adopting its thread count: 1 stream"},
      {{"--join", "--threads", "4"}, 4, "joined session ab12; adopting its thread count: 4 streams"},
      {{"--join", "--threads=8"}, 4,
       "joined session ab12; adopting its thread count: 4 streams (--threads 8 is ignored)"},
  };
  for (const Case& c : cases) {
    ParsedOptions p = parseOptions(c.args);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(joinNotice("ab12", c.session_threads, p.options), c.notice);
  }
}

// A missing port becomes 8764, but a colon with nothing after it is refused, as are ports 0 and
// 70000. One trailing slash is tolerated, a longer path is not.
TEST(Options, ParsesUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://192.168.1.1:8764", true, "192.168.1.1", "8764"},
      {"http://router.lan", true, "router.lan", "8764"},
      {"http://router.lan/", true, "router.lan", "8764"},
      {"http://[fe80::1]:80", true, "fe80::1", "80"},
      {"http://host:0", false, "", ""},
      {"http://host:70000", false, "", ""},
      {"http://host:", false, "", ""},
      {"http://host/path", false, "", ""},
      {"http://user@host", false, "", ""},
      {"http://", false, "", ""},
      {"host:8764", false, "", ""},
      {"http://[::1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(parseUrl(c.url, host, port), c.ok) << c.url;
    // What host and port hold after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    }
  }
}

}  // namespace
}  // namespace zandrel::load
