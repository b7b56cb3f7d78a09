/*
 * Checks the /api/ping handler by calling it directly, with no server or socket. Requests are
 * built by hand from a peer and a local address text, and the handler reads link details from a
 * device tree kept with the test data, so that the whole JSON body can be compared with an
 * expected one built here. The last test lets the handler use the machine's own devices and
 * therefore compares only parts of the body.
 */
#include "server/ping_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::server {
namespace {

// A device tree in which "lo" has lan2 and lan10 below it.
const std::string kTree = std::string(ZANDREL_TEST_DATA) + "/sys_class_net";

http::Response ping(const std::string& peer, const std::string& local,
                    const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  // No parser runs here, so both fields are set by hand.
  req.target = req.path = "/api/ping";
  req.peer = peer;
  req.local = local;
  return handlePing(req, kTree);
}

// `lower` is inserted without quotes, so it must already be JSON: an array or null. The handler's
// final newline is part of the expected text.
std::string object(const std::string& client, const std::string& confidence,
                   const std::string& carrier, const std::string& operstate,
                   const std::string& lower, const std::string& itf, const std::string& server) {
  return R"({"client_ip":")" + client + R"(","interface_confidence":")" + confidence +
         R"(","link_carrier":")" + carrier + R"(","link_operstate":")" + operstate +
         R"(","lower_interfaces":)" + lower + R"(,"server_interface":")" + itf +
         R"(","server_ip":")" + server + "\"}\n";
}

// The names are in byte order, so lan10 comes before lan2.
const std::string kLoopback4 =
    object("127.0.0.1", "local-address", "1", "unknown", R"(["lan10","lan2"])", "lo", "127.0.0.1");

// When no interface has the local address, the reply is still 200, with confidence "unknown",
// empty link fields and null for the lower interfaces. Zones stay in the addresses, and "[::1]"
// keeps its brackets because it has no port to split off.
TEST(PingEndpoint, AnswersTable) {
  struct Case {
    const char* what;
    std::string peer, local, body;
  } cases[] = {
      {"IPv4 loopback", "127.0.0.1:51234", "127.0.0.1:8764", kLoopback4},
      {"IPv6 without brackets or port", "[::1]:51234", "[::1]:8764",
       object("::1", "local-address", "1", "unknown", R"(["lan10","lan2"])", "lo", "::1")},
      {"IPv4-mapped addresses as IPv4", "[::ffff:127.0.0.1]:51234", "[::ffff:127.0.0.1]:8764",
       kLoopback4},
      {"no local address", "192.168.1.10:40000", "",
       object("192.168.1.10", "unknown", "", "", "null", "", "")},
      {"zone suffix matches no interface", "[fe80::2%eth0]:40000", "[fe80::1%eth0]:8764",
       object("fe80::2%eth0", "unknown", "", "", "null", "", "fe80::1%eth0")},
      {"address of no interface", "192.0.2.7:1", "192.0.2.1:8764",
       object("192.0.2.7", "unknown", "", "", "null", "", "192.0.2.1")},
      {"texts that do not split are used whole", "garbage", "[::1]",
       object("garbage", "unknown", "", "", "null", "", "[::1]")},
  };
  for (const Case& c : cases) {
    http::Response res = ping(c.peer, c.local);
    EXPECT_EQ(res.status, 200) << c.what;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
  }
}

// The handler does not look at the method; even HEAD gets the full body from it.
TEST(PingEndpoint, EveryMethodAlike) {
  for (const char* method : {"POST", "HEAD", "DELETE", "get", "BREW"}) {
    http::Response res = ping("127.0.0.1:51234", "127.0.0.1:8764", method);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.body, kLoopback4) << method;
  }
}

TEST(PingEndpoint, LiveDeviceTree) {
  http::Request req;
  req.method = "GET";
  req.peer = "127.0.0.1:51234";
  req.local = "127.0.0.1:8764";
  // Without a tree argument the real one is read. There lo has nothing below it, so the list is
  // null and not the two names of the test tree.
  http::Response res = handlePing(req);
  EXPECT_NE(res.body.find(R"("lower_interfaces":null,"server_interface":"lo")"), std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(R"("interface_confidence":"local-address")"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::server
