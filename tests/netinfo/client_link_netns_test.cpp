// The lookups against a real kernel: a bridge with two veth ports in the
// server's namespace, a client behind port 2 (directly and through a
// macvlan device on the bridge: this kernel has no 802.1Q), and a client two hops away behind a
// router on port 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "netinfo/client_link.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/netns.h"

namespace zandrel::netinfo {
namespace {

using testing::NetNamespace;

// SetUp builds the network in dependency order: namespaces, veth pairs, addresses and routes, then
// pings that fill the neighbour table, then the client's MAC. A test needs all of it in place
// before it calls lookUp, which reads the state those steps left in the server's kernel.
class ClientLinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_SKIP_IF_EMULATED("the emulator passes no netlink or ethtool requests to the kernel");
    if (testing::sh("command -v ip >/dev/null 2>&1 && command -v ping >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs the ip and ping tools";
    std::string why_not;
    // A null namespace means this machine cannot make one, so the test skips with the reason in
    // why_not. The ASSERTs further down fail instead, as namespaces work by then.
    for (auto* ns : {&server_, &client_, &router_, &far_}) {
      *ns = NetNamespace::create("link", why_not);
      if (!*ns) GTEST_SKIP() << why_not;
    }
    // Linux allows 15 characters in an interface name, so the pid is cut to five digits: pid
    // 1234567 gives zl34567, the bridge zl34567b and the macvlan zl34567bm, nine characters.
    const std::string tag = "zl" + std::to_string(::getpid() % 100000);
    bridge_ = tag + "b";
    port1_ = tag + "p1";
    port2_ = tag + "p2";
    client_dev_ = tag + "c";
    const std::string router_lan = tag + "r", router_far = tag + "rf", far_dev = tag + "f";
    ASSERT_TRUE(server_->ip("link add " + bridge_ + " type bridge"));
    ASSERT_TRUE(server_->ip("link add " + port1_ + " type veth peer name " + router_lan +
                            " netns " + router_->name()));
    ASSERT_TRUE(server_->ip("link add " + port2_ + " type veth peer name " + client_dev_ +
                            " netns " + client_->name()));
    ASSERT_TRUE(router_->ip("link add " + router_far + " type veth peer name " + far_dev +
                            " netns " + far_->name()));
    for (const std::string& cmd : std::vector<std::string>{
             "link set " + port1_ + " master " + bridge_,
             "link set " + port2_ + " master " + bridge_, "link set " + bridge_ + " up",
             "link set " + port1_ + " up", "link set " + port2_ + " up",
             "addr add 10.72.0.1/24 dev " + bridge_,
             "addr add fd00:72::1/64 dev " + bridge_ + " nodad",
             "link add link " + bridge_ + " name " + bridge_ + "m type macvlan mode bridge",
             "link set " + bridge_ + "m up", "addr add 10.74.0.1/24 dev " + bridge_ + "m",
             "route add 10.73.0.0/24 via 10.72.0.3"})
      ASSERT_TRUE(server_->ip(cmd)) << cmd;
    // Both IPv4 subnets and the IPv6 one sit on the same device, so whichever address is looked up
    // must lead to one MAC and one port.
    for (const std::string& cmd : std::vector<std::string>{
             "link set " + client_dev_ + " up", "addr add 10.72.0.2/24 dev " + client_dev_,
             "addr add fd00:72::2/64 dev " + client_dev_ + " nodad",
             "addr add 10.74.0.2/24 dev " + client_dev_})
      ASSERT_TRUE(client_->ip(cmd)) << cmd;
    for (const std::string& cmd : std::vector<std::string>{
             "link set " + router_lan + " up", "link set " + router_far + " up",
             "addr add 10.72.0.3/24 dev " + router_lan, "addr add 10.73.0.1/24 dev " + router_far})
      ASSERT_TRUE(router_->ip(cmd)) << cmd;
    // Without forwarding the router would drop the far client's packets to 10.72.0.1. The echo
    // runs only if sysctl succeeded, so the output shows its success.
    ASSERT_TRUE(router_->output("sysctl -qw net.ipv4.ip_forward=1 && echo ok") == "ok\n");
    ASSERT_TRUE(far_->ip("link set " + far_dev + " up"));
    ASSERT_TRUE(far_->ip("addr add 10.73.0.2/24 dev " + far_dev));
    ASSERT_TRUE(far_->ip("route add default via 10.73.0.1"));

    // Each client speaks to the server once, so the server's kernel learns it.
    for (const char* target : {"10.72.0.1", "fd00:72::1", "10.74.0.1"})
      ASSERT_EQ(client_->output(std::string("ping -c 1 -W 2 ") + target + " >/dev/null && echo ok"),
                "ok\n")
          << target;
    ASSERT_EQ(far_->output("ping -c 1 -W 2 10.72.0.1 >/dev/null && echo ok"), "ok\n");
    // sysfs ends the address with a newline, which would break the comparison with link.mac.
    client_mac_ = client_->output("cat /sys/class/net/" + client_dev_ + "/address");
    while (!client_mac_.empty() && client_mac_.back() == '\n') client_mac_.pop_back();
  }

  ClientLink lookUp(const std::string& ip, const std::string& interface) {
    ClientLink link;
    // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
    // caller gets a default link.
    EXPECT_TRUE(server_->inside([&] { link = readClientLink(ip, interface); }));
    return link;
  }

  std::unique_ptr<NetNamespace> server_, client_, router_, far_;
  std::string bridge_, port1_, port2_, client_dev_, client_mac_;
};

TEST_F(ClientLinkNetns, ABridgedClientIsNamedByItsPortAndThatPortsSpeed) {
  // Six pairs of hex digits and five colons make 17. An empty MAC would otherwise match a lookup
  // that found none.
  ASSERT_EQ(client_mac_.size(), 17u);
  struct Case {
    std::string ip, interface;
  } cases[] = {
      {"10.72.0.2", bridge_},
      {"::ffff:10.72.0.2", ""},  // mapped text, any interface (the bridge's or the macvlan's)
      {"fd00:72::2", bridge_},
      {"10.74.0.2", bridge_ + "m"},  // a device stacked on the bridge, followed down
  };
  for (const Case& c : cases) {
    const ClientLink link = lookUp(c.ip, c.interface);
    EXPECT_EQ(link.reason, "") << c.ip;
    EXPECT_EQ(link.mac, client_mac_) << c.ip;
    if (!c.interface.empty()) {
      EXPECT_EQ(link.interface, c.interface) << c.ip;
    }
    // Port 1 is on the same bridge, so naming port 2 shows the lookup picked the port the client
    // is behind.
    EXPECT_EQ(link.port, port2_) << c.ip;
    EXPECT_EQ(link.port_kind, "ethernet") << c.ip;
    EXPECT_EQ(link.speed_mbps, 10000u) << c.ip;  // what veth reports
    EXPECT_EQ(link.duplex, "full") << c.ip;
    EXPECT_EQ(link.wifi, std::nullopt) << c.ip;
  }
}

TEST_F(ClientLinkNetns, ARoutedClientHasNoPortAndSaysWhy) {
  const ClientLink routed = lookUp("10.73.0.2", bridge_);
  EXPECT_EQ(routed.reason,
            "the client is not on a local link: no neighbour entry for 10.73.0.2 on " + bridge_);
  // The router's MAC, which carries this client's traffic, must not be reported as the client's
  // own.
  EXPECT_EQ(routed.mac, "");
  EXPECT_EQ(routed.port, "");
  EXPECT_EQ(routed.speed_mbps, std::nullopt);

  // The client's address on an interface that does not carry it, and names
  // or addresses that lead nowhere, say so too.
  const std::pair<ClientLink, std::string> others[] = {
      {lookUp("10.72.0.2", "lo"),
       "the client is not on a local link: no neighbour entry for 10.72.0.2 on lo"},
      {lookUp("10.72.0.2", "no-such-dev0"), "no interface named no-such-dev0"},
      {lookUp("127.0.0.1", ""), "the client is this host (127.0.0.1 is a loopback address)"},
      {lookUp("not-an-address", bridge_), "not an IP address: \"not-an-address\""},
  };
  // lo exists but has no such neighbour, while no-such-dev0 does not exist, so the two reasons
  // must differ.
  for (const auto& [link, reason] : others) {
    EXPECT_EQ(link.reason, reason);
    EXPECT_EQ(link.port, "") << reason;
  }
}

}  // namespace
}  // namespace zandrel::netinfo
