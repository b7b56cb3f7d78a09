// Which Host headers the server answers to, and the list of further names,
// each against a table of the inputs that matter.
#include "http/host_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::http {
namespace {

TEST(HostName, WhichHostsAreAnswered) {
  const std::vector<std::string> extra = {"speed.example.com", ".corp.example"};
  struct Case {
    const char* host;
    bool allowed;  // with the extra names above
  } cases[] = {
      // Addresses, with or without a port.
      {"127.0.0.1", true},
      {"8.8.8.8.:80", true},  // a trailing dot as on a name
      {"192.168.1.1:8764", true},
      {"10.0.0.1:", true},  // an empty port is still a URI's port
      {"[::1]:8764", true},
      {"[fe80::1%25eth0]:8764", true},
      {"[::ffff:192.168.1.1]", true},
      {"", true},  // no name at all: no page sends this
      // LAN names, any letter case, a trailing dot tolerated.
      {"localhost:8764", true},
      {"LocalHost.", true},
      {"app.localhost", true},
      {"router", true},
      {"openwrt:8764", true},
      {"zandrel.lan", true},
      {"NAS.Local.:80", true},
      {"box.home.arpa", true},
      {"a.b.internal", true},
      {"host_1.lan", true},
      // The further names: exact, and under a leading dot.
      {"speed.example.com:8764", true},
      {"SPEED.example.com.", true},
      {"corp.example", true},
      {"a.b.corp.example", true},
      {"other.example.com", false},
      {"xcorp.example", false},
      // Foreign names, among them those that only look local.
      {"evil.example:8764", false},
      {"evil.example", false},
      {"lan.evil.example", false},
      {"evil-lan", true},  // single label
      {"evillan.com", false},
      {"home.arpa.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},  // not dotted-quad: a name, and not a LAN one
      // Not a host at all.
      {"evil.example:8764:1", false},
      {"evil.example:port", false},
      {"localhost:99999", false},
      {"::1", false},  // an IPv6 literal needs brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]", false},
      {"a..lan", false},
      {".lan", false},
      {"\xc3\x89" "cole.lan", false},  // a browser sends the A-label
      {"a lan", false},
      {"user@router", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, extra), c.allowed) << c.host;
  // Without further names only addresses and LAN names pass.
  EXPECT_FALSE(hostAllowed("speed.example.com", {}));
  EXPECT_TRUE(hostAllowed("anything.example", {"*"}));
}

TEST(HostName, ListOfFurtherNames) {
  struct Case {
    const char* list;
    bool ok;
    std::vector<std::string> patterns;  // when ok
    const char* bad;                    // when not ok
  } cases[] = {
      {"", true, {}, ""},
      {" , ,", true, {}, ""},
      {"Speed.Example.COM.", true, {"speed.example.com"}, ""},
      {" a.example , .B.example\t,*", true, {"a.example", ".b.example", "*"}, ""},
      {"a.example,a.example:8764", false, {}, "a.example:8764"},
      {"http://a.example", false, {}, "http://a.example"},
      {"a..example", false, {}, "a..example"},
      {"..example", false, {}, "..example"},
      {".", false, {}, "."},
      {"*.example", false, {}, "*.example"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    std::string bad;
    EXPECT_EQ(parseHostPatterns(c.list, out, bad), c.ok) << c.list;
    if (c.ok) {
      EXPECT_EQ(out, c.patterns) << c.list;
    } else {
      EXPECT_EQ(bad, c.bad) << c.list;
    }
  }
}

}  // namespace
}  // namespace zandrel::http
