#include "netinfo/address_text.h"

#include <gtest/gtest.h>

namespace zandrel::netinfo {
namespace {

TEST(HostPart, SplitsOrGivesTheWholeText) {
  struct Case {
    std::string in, host;
  } cases[] = {
      {"192.168.1.10:51234", "192.168.1.10"},
      {"[::1]:8764", "::1"},
      {"[fe80::1%eth0]:8764", "fe80::1%eth0"},  // the zone stays
      {"host:", "host"},                        // an empty port still splits
      {"[::1]:", "::1"},
      {":80", ""},
      {"192.168.1.10", "192.168.1.10"},  // no port
      {"::1", "::1"},                    // too many colons
      {"fe80::1:8764", "fe80::1:8764"},
      {"[::1]", "[::1]"},          // missing port
      {"[::1]x:80", "[::1]x:80"},  // bracket not followed by the port
      {"[::1:80", "[::1:80"},      // missing bracket
      {"::1]:80", "::1]:80"},
      {"a]:80", "a]:80"},  // stray bracket
      {"[a]:8[0", "[a]:8[0"},
      {"[[a]]:80", "[[a]]:80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostPart(c.in), c.host) << c.in;
}

TEST(CanonicalAddressText, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"::ffff:192.168.1.1", "192.168.1.1"},  // mapped compares as IPv4
      {"::FFFF:C0A8:0101", "192.168.1.1"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero word stays
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                      // longer run later
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is plain IPv6
      {"fd00::1", "fd00::1"},
      {"FE80:0::0001%eth0", "fe80::1%eth0"},  // zone kept, address canonical
      {"192.168.1.1%eth0", "192.168.1.1%eth0"},
      {"not-an-address", "not-an-address"},
      {"192.168.001.001", "192.168.001.001"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalAddressText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zandrel::netinfo
