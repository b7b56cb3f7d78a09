/*
 * Calls the /api/system handler directly on hand-built requests, with no socket or server process,
 * and checks the JSON that GET gets and the 405 for other methods.
 */
#include "server/system_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::server {
namespace {

http::Request request(const std::string& method) {
  http::Request req;
  req.method = method;
  req.target = req.path = "/api/system";
  req.peer = "127.0.0.1:40000";
  req.local = "127.0.0.1:8764";
  return req;
}

TEST(SystemEndpoint, GetAnswersAReadingAsJson) {
  // Shared by both calls, so only the first reading lacks an earlier one.
  sysres::Sampler sampler;
  http::Response first = handleSystem(sampler, request("GET"));
  http::Response second = handleSystem(sampler, request("GET"));
  for (const http::Response* res : {&first, &second}) {
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res->headers.get("Cache-Control"), "no-store");
    // Stops here on an empty body, since back() on an empty string is undefined.
    ASSERT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
    // Keys in field order.
    std::size_t at = 0;
    for (const char* key :
         {"\"cpu_percent\":", "\"cpu_core_percent\":[{\"name\":\"cpu0\"", "\"mem_total_kb\":",
          "\"mem_available_kb\":", "\"mem_used_kb\":", "\"mem_used_percent\":"}) {
      // Searching from the previous key's position makes a key that stands only before it fail.
      std::size_t found = res->body.find(key, at);
      ASSERT_NE(found, std::string::npos) << key << " in " << res->body;
      at = found;
    }
  }
  // rfind at position 0 tests the prefix alone; the comma pins the value, so 0.5 would fail.
  EXPECT_EQ(first.body.rfind("{\"cpu_percent\":0,", 0), 0u) << "first reading has no base";
}

TEST(SystemEndpoint, OnlyGet) {
  sysres::Sampler sampler;
  // Lower-case "get" is refused too: the method's case counts.
  for (const char* method : {"POST", "HEAD", "get", "PUT", "OPTIONS"}) {
    http::Response res = handleSystem(sampler, request(method));
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "method not allowed\n") << method;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff") << method;
  }
}

}  // namespace
}  // namespace zandrel::server
