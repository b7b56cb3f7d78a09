// The connection table's choices with a fake clock: the longest-idle
// connection gives way, a busy one never does, one peer's share makes it
// give way to itself, and a table of busy connections refuses.
#include "server/connection_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zandrel::server {
namespace {

using namespace std::chrono_literals;

class Table : public ::testing::Test {
 protected:
  // A connection of `peer`, one second after the previous one.
  ConnectionTable::Admission admit(const std::string& peer) {
    clock_.advance(1s);
    return table_.admit(peer, ioc_.get_executor());
  }

  boost::asio::io_context ioc_;
  FakeClock clock_;
  ConnectionTable table_{clock_, /*ceiling=*/3, /*per_peer=*/2, /*trim_after_peak=*/1000};
};

TEST_F(Table, TheLongestIdleGivesWayAndBusyOnesNever) {
  auto a = admit("a"), b = admit("b"), c = admit("c");
  ASSERT_TRUE(a.slot && b.slot && c.slot);
  EXPECT_FALSE(a.displaced || b.displaced || c.displaced);
  EXPECT_TRUE(b.slot.markBusy());

  // Full: the oldest idle one (a) gives way, not the busy one that is older
  // than c.
  auto d = admit("d");
  ASSERT_TRUE(d.slot);
  EXPECT_TRUE(d.displaced);
  EXPECT_FALSE(a.slot.markBusy());
  EXPECT_EQ(table_.open(), 3);

  // A connection that went idle again counts from then: c (accepted before
  // b went idle) gives way before b.
  clock_.advance(1s);
  b.slot.markIdle();
  auto e = admit("e");
  ASSERT_TRUE(e.slot);
  EXPECT_FALSE(c.slot.markBusy());
  EXPECT_TRUE(b.slot.markBusy());

  // Every place busy: refused, and nobody gives way.
  EXPECT_TRUE(d.slot.markBusy());
  EXPECT_TRUE(e.slot.markBusy());
  auto f = admit("f");
  EXPECT_FALSE(f.slot);
  EXPECT_FALSE(f.displaced);
  EXPECT_EQ(table_.open(), 3);

  // A place given back is free for the next one without displacing anyone.
  e.slot.release();
  auto g = admit("g");
  EXPECT_TRUE(g.slot);
  EXPECT_FALSE(g.displaced);
}

TEST_F(Table, APeerAtItsShareGivesWayToItself) {
  auto a1 = admit("a"), a2 = admit("a"), b = admit("b");
  ASSERT_TRUE(a1.slot && a2.slot && b.slot);
  // b is idle longest but for a's newcomer only a's own connections count.
  clock_.advance(1s);
  a1.slot.markBusy();
  a1.slot.markIdle();
  auto a3 = admit("a");
  ASSERT_TRUE(a3.slot);
  EXPECT_TRUE(a3.displaced);
  EXPECT_FALSE(a2.slot.markBusy());
  EXPECT_TRUE(b.slot.markBusy());
  b.slot.markIdle();

  // All of a's busy: a's next is refused though b is idle.
  EXPECT_TRUE(a1.slot.markBusy());
  EXPECT_TRUE(a3.slot.markBusy());
  auto a4 = admit("a");
  EXPECT_FALSE(a4.slot);
  // Another peer still gets b's place.
  auto c = admit("c");
  EXPECT_TRUE(c.slot);
  EXPECT_FALSE(b.slot.markBusy());
}

TEST(PeerShareKey, AddressesAndPrefixes) {
  struct Case {
    const char* endpoint;
    const char* key;
  } cases[] = {
      {"192.168.1.20:51234", "192.168.1.20"},
      {"[::ffff:192.168.1.20]:51234", "192.168.1.20"},  // a dual-stack socket's IPv4 peer
      {"[2001:db8:1:2:aaaa::1]:80", "/64 20010db800010002"},
      {"[2001:db8:1:2:bbbb::7]:80", "/64 20010db800010002"},  // the same /64
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},  // link-local: every peer shares the prefix
      {"[fe80::2%eth0]:80", "fe80::2%eth0"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerShareKey(std::string_view(c.endpoint)), c.key) << c.endpoint;
}

}  // namespace
}  // namespace zandrel::server
