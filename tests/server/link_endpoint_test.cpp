// /api/link answered for the connection's own peer, on this machine's real
// interfaces: whatever cannot be learned is the reason, never an error.
#include "server/link_endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "common/api_records_json.h"
#include "support/emulation.h"
#include "support/records_fixture.h"

namespace zandrel::server {
namespace {

// Calls the handler directly with a hand-made request, with no server or socket, so a test can
// claim any peer and local address it likes.
http::Response link(const std::string& peer, const std::string& local, const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  req.target = req.path = "/api/link";
  req.peer = peer;
  req.local = local;
  return handleLink(req);
}

// The expected body is written from a record, so the table below compares field values and need
// not spell out JSON. The newline is the one that ends the reply.
std::string answer(const records::LinkRecord& l) {
  JsonWriter w;
  records::writeJson(w, l);
  return w.take() + "\n";
}

// Sets the addresses, the interface and the reason; everything else keeps the record's defaults,
// so a handler that filled in another field would not match.
records::LinkRecord reasonOnly(const std::string& client, const std::string& server, const std::string& itf,
                               const std::string& reason) {
  records::LinkRecord l;
  l.client_ip = client;
  l.server_ip = server;
  l.server_interface = itf;
  l.reason = reason;
  return l;
}

TEST(LinkEndpoint, TheClientsOwnLinkOrWhyNot) {
  ZANDREL_SKIP_IF_EMULATED("qemu-user answers no neighbour-table dump: every reason reads \"no netlink\"");
  struct Case {
    const char* what;
    // Both are address:port, with IPv6 in brackets. The record carries the address without the
    // port or brackets, and a peer that cannot be parsed is repeated as it came.
    std::string peer, local;
    records::LinkRecord want;
  } cases[] = {
      // The shared fixture's record, as the console's tests read it.
      {"a client on this host", "127.0.0.1:51234", "127.0.0.1:8764", fixture::unknownLink()},
      {"IPv6 loopback", "[::1]:51234", "[::1]:8764",
       reasonOnly("::1", "::1", "lo", "the client is this host (::1 is a loopback address)")},
      {"IPv4-mapped addresses as IPv4", "[::ffff:127.0.0.1]:51234", "[::ffff:127.0.0.1]:8764",
       fixture::unknownLink()},
      {"no local address: any interface", "192.0.2.7:40000", "",
       reasonOnly("192.0.2.7", "", "",
                  "the client is not on a local link: no neighbour entry for 192.0.2.7 on any interface")},
      {"a peer that is no address", "garbage", "127.0.0.1:8764",
       reasonOnly("garbage", "127.0.0.1", "lo", "not an IP address: \"garbage\"")},
  };
  for (const Case& c : cases) {
    http::Response res = link(c.peer, c.local);
    EXPECT_EQ(res.status, 200) << c.what;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store") << c.what;
    // Comparing the whole body also pins the wording of each reason, so changing a message means
    // changing this table.
    EXPECT_EQ(res.body, answer(c.want)) << c.what;
  }
  // HEAD is refused like the others, and at this level its reply still has a body.
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    http::Response res = link("127.0.0.1:1", "127.0.0.1:8764", method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "method not allowed\n") << method;
  }
}

}  // namespace
}  // namespace zandrel::server
