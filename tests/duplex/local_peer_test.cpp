/*
 * Checks when a peer counts as local, first on plain addresses with a given list of the host's
 * own, then on real sockets through their native handles.
 */
#include "duplex/local_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace zandrel::duplex {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalPeer, LoopbackAndTheHostsOwnAddressesHaveNoLink) {
  // The list is passed in, so the table does not depend on the machine's interfaces. The scoped
  // fe80::1%1 must match the peer fe80::1, which plain asio address equality would refuse, as it
  // compares scope ids too.
  const std::vector<ip::address> own = {ip::make_address("192.168.7.2"), ip::make_address("fe80::1%1")};
  struct Case {
    const char* peer;
    const char* local;
    bool is_local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.3.4.5", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},  // a dual-stack listener's view
      {"::ffff:10.1.1.9", "10.1.1.9", true},           // the connection's own address
      {"192.168.7.2", "10.1.1.9", true},               // another of the host's addresses
      {"fe80::1", "fe80::2", true},                    // the scope is not compared
      {"10.1.1.8", "10.1.1.9", false},
      {"::ffff:192.168.7.3", "::ffff:10.1.1.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(isLocalPeer(ip::make_address(c.peer), ip::make_address(c.local), own), c.is_local);
  }
}

TEST(LocalPeer, AConnectedSocketOnLoopbackIsLocal) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the client.
  ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
  ip::tcp::socket client(io), server(io);
  // Connecting before accept() does not block forever on this one thread: the acceptor already
  // listens, and the kernel completes the handshake from its backlog.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  EXPECT_TRUE(socketPeerIsLocal(server.native_handle()));
  ip::tcp::socket unconnected(io);
  // Opened but never connected, this socket has a valid handle and no peer, and that must read as
  // not local.
  unconnected.open(ip::tcp::v4());
  EXPECT_FALSE(socketPeerIsLocal(unconnected.native_handle()));
}

}  // namespace
}  // namespace zandrel::duplex
