// The front end's pure pieces: the duration form, path cleaning, the start
// body decoder and the static file handler.
#include <gtest/gtest.h>

#include "server/duration_format.h"
#include "server/path_clean.h"
#include "server/start_body.h"
#include "server/static_files.h"

namespace zandrel::server {
namespace {

using std::chrono::nanoseconds;

// The largest unit that fits is chosen below one minute, with the rest as a decimal fraction
// stripped of trailing zeros: 12500 ns gives 12.5µs. From one minute on, the form splits into
// whole hours and minutes plus seconds, and the lower parts stay even at zero, so 3600000000000 ns
// reads 1h0m0s. Zero is written in seconds, and a negative value takes a leading minus.
TEST(DurationForm, Table) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {3000, "3\u00b5s"},
      {12500, "12.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {123250000000, "2m3.25s"},
      {60000000000, "1m0s"},
      {3605000000000, "1h0m5s"},
      {3600000000000, "1h0m0s"},
      {-1500, "-1.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

// The result begins with a slash even for empty or relative input, and ".." cannot climb above the
// root. A trailing slash survives only if the input itself ends in one: "/a/b/../" gives "/a/",
// but "/a/b/.." gives "/a".
TEST(PathCleaning, RequestPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/ping", "/api/ping"},
      {"/api/ping/", "/api/ping/"},
      {"//api//ping", "/api/ping"},
      {"/api/./ping", "/api/ping"},
      {"/api/x/../ping", "/api/ping"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.out) << c.in;
}

// Member names match without regard to case and the last number wins, while null leaves the
// earlier value, so 4 followed by null stays 4. Decoding ends with the first complete JSON value,
// which is why trailing garbage passes. The number must be a plain integer literal within 64 bits:
// 4.0 and 1e2 fail although they are whole. The decoder does not judge the range, so -3 comes
// through.
TEST(StartBody, DecodingRules) {
  struct Case {
    std::string body;
    bool ok;
    // Compared only when ok is true; the 0 in failing rows is not checked.
    std::int64_t threads;
  } cases[] = {
      {R"({"threads":4})", true, 4},
      {R"( {"threads" : 64} )", true, 64},
      {R"({"Threads":8})", true, 8},
      {R"({"THREADS":8,"extra":true})", true, 8},
      {R"({"threads":8,"extra":{"threads":"x","a":[1,{"b":null}]}})", true, 8},
      {R"({"threads":1,"threads":2})", true, 2},
      {R"({"threads":1,"THREADS":3})", true, 3},
      {"{\"thread\xC5\xBF\":5}", true, 5},  // U+017F folds to 's'
      {R"({"threads":4,"threads":null})", true, 4},
      {R"({"threads":null})", true, 0},
      {R"({})", true, 0},
      {"null", true, 0},
      {R"({"threads":-3})", true, -3},
      {R"({"threads":4} trailing garbage)", true, 4},
      {R"({"threads":4}{"threads":5})", true, 4},
      {R"({"threads":9223372036854775807})", true, 9223372036854775807LL},
      {"{\"x\":\"\xFF\xFE\",\"threads\":2}", true, 2},  // invalid UTF-8 in an ignored string
      {R"({"threads":9223372036854775808})", false, 0},
      {R"({"threads":"4"})", false, 0},
      {R"({"threads":4.5})", false, 0},
      {R"({"threads":4.0})", false, 0},
      {R"({"threads":1e2})", false, 0},
      {R"({"threads":true})", false, 0},
      {R"({"threads":[4]})", false, 0},
      {R"({"threads":{"n":4}})", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"{", false, 0},
      {R"({"threads":4)", false, 0},
      {"4", false, 0},
      {"[4]", false, 0},
      {R"("threads")", false, 0},
      {"{threads:4}", false, 0},
      {R"({"threads":4,})", false, 0},
  };
  for (const auto& c : cases) {
    // The flag is false because each body is passed whole; the Ceiling test passes true with
    // bodies it has cut.
    StartBody b = decodeStartBody(c.body, false);
    EXPECT_EQ(b.ok, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(b.threads, c.threads) << c.body;
    }
    // Holds for the malformed rows too: a short body that fails must not be reported as too long.
    EXPECT_FALSE(b.past_ceiling);
  }
}

// The 200 nested arrays sit before the member that matters, so the decoder has to skip them
// correctly to find the 3 behind them.
TEST(StartBody, DeepNestingInIgnoredMembers) {
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"threads":3})";
  StartBody b = decodeStartBody(deep, false);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.threads, 3);
}

TEST(StartBody, Ceiling) {
  // A value complete within the first 4096 bytes counts, whatever follows.
  std::string body = R"({"threads":2})" + std::string(10000 - 13, ' ');
  // The cut leaves 4097 bytes, one more than the ceiling; the value itself ends at byte 13.
  StartBody b = decodeStartBody(body.substr(0, 4097), true);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.threads, 2);
  EXPECT_FALSE(b.past_ceiling);

  // One that needs more than 4096 bytes fails, and says it went past.
  std::string padded = "{" + std::string(5000, ' ') + R"("threads":2})";
  // The cut keeps only the brace and 4096 spaces, so the member is never seen.
  b = decodeStartBody(padded.substr(0, 4097), true);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.past_ceiling);

  // Exactly 4096 bytes that complete the value are fine.
  std::string exact = "{" + std::string(4096 - 13, ' ') + R"("threads":2})";
  // Guards the arithmetic of the boundary: 1 brace, 4083 spaces and 12 closing characters.
  ASSERT_EQ(exact.size(), 4096u);
  b = decodeStartBody(exact, false);
  EXPECT_TRUE(b.ok);
  // The same value one byte longer no longer fits.
  std::string over = "{" + std::string(4096 - 12, ' ') + R"("threads":2})";
  // The closing brace is now byte 4097. The flag is false, yet past_ceiling must be set, so the
  // length alone has to be enough.
  b = decodeStartBody(over, false);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.past_ceiling);
}

http::Request get(std::string path, std::string query = "") {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

class StaticFiles : public ::testing::Test {
 protected:
  // Names carry no leading slash, unlike request paths. The index in "sub" lets the tests tell
  // "/sub/", which is served, from "/sub", which redirects.
  FileTree tree_{{{"index.html", "<!doctype html>"},
                  {"app.js", "js"},
                  {"style.css", "css"},
                  {"icon-fill.png", "png"},
                  {"sub/index.html", "sub"},
                  {"sub/x.txt", "x"}}};
};

TEST_F(StaticFiles, ServesFilesWithTypesAndNoCacheHeaders) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/app.js", "text/javascript; charset=utf-8", "js"},
      {"/style.css", "text/css; charset=utf-8", "css"},
      {"/icon-fill.png", "image/png", "png"},
      {"/sub/", "text/html; charset=utf-8", "sub"},
  };
  for (const auto& c : cases) {
    http::Response res = serveStatic(tree_, get(c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(res.headers.get("Pragma"), "no-cache");
    // Without a Last-Modified or ETag validator, a browser has nothing to send in a conditional
    // request.
    EXPECT_FALSE(res.headers.has("Last-Modified"));
    EXPECT_FALSE(res.headers.has("ETag"));
  }
}

// Locations are relative, so they resolve against the requested path: "../app.js" from "/app.js/"
// leads to "/app.js", and "sub/" from "/sub" leads to "/sub/". The query has to be carried over,
// since a relative reference with a path drops the old one.
TEST_F(StaticFiles, Redirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "a=1", "./?a=1"},
      {"/sub/index.html", "", "./"},
      {"/app.js/", "", "../app.js"},
      {"/sub", "", "sub/"},
  };
  for (const auto& c : cases) {
    http::Response res = serveStatic(tree_, get(c.path, c.query));
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.path;
    EXPECT_EQ(res.body, "") << c.path;
  }
}

TEST_F(StaticFiles, UnknownNamesAre404WithoutCacheControl) {
  // "/app.jsx" extends a real name and must not match by prefix.
  for (const char* path : {"/missing.txt", "/api/ping/", "/API/PING", "/sub/missing", "/app.jsx"}) {
    http::Response res = serveStatic(tree_, get(path));
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("Pragma"), "no-cache");
    EXPECT_FALSE(res.headers.has("Cache-Control"));
  }
}

}  // namespace
}  // namespace zandrel::server
