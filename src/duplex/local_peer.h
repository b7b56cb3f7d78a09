// Whether a stream's peer is this host itself: a client on loopback or on
// one of the host's own addresses has no link between it and the host, and
// the limit verdict (limit_share.h) then gives no time to a link.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

namespace zandrel::duplex {

// True when peer is a loopback address, the connection's own local address,
// or one of own (the host's interface addresses). An IPv4 address mapped
// into IPv6 counts as the IPv4 address it carries, on either side.
bool isLocalPeer(const boost::asio::ip::address& peer, const boost::asio::ip::address& local,
                 const std::vector<boost::asio::ip::address>& own);

// The addresses of this host's interfaces in the caller's network
// namespace (getifaddrs); empty when they cannot be listed.
std::vector<boost::asio::ip::address> ownAddresses();

// isLocalPeer for a connected socket: its peer and local addresses, and
// ownAddresses() only when those two do not settle it. False when the
// socket has no peer.
bool socketPeerIsLocal(int fd);

}  // namespace zandrel::duplex
