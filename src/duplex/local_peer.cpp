#include "duplex/local_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "netinfo/interfaces.h"

namespace zandrel::duplex {

namespace ip = boost::asio::ip;

namespace {

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The address of a socket address of either family; empty for others.
bool fromSockaddr(const sockaddr* sa, ip::address* out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    *out = ip::address_v4(ntohl(in.sin_addr.s_addr));
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    *out = ip::address_v6(b, in6.sin6_scope_id);
    return true;
  }
  return false;
}

bool socketAddress(int fd, bool peer, ip::address* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return false;
  return fromSockaddr(sa, out);
}

// Equal as hosts: a link-local IPv6 address's scope is not compared.
bool sameHost(const ip::address& a, const ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

bool isLocalPeer(const ip::address& peer, const ip::address& local, const std::vector<ip::address>& own) {
  const ip::address p = plain(peer);
  if (p.is_loopback() || sameHost(p, plain(local))) return true;
  return std::any_of(own.begin(), own.end(), [&](const ip::address& a) { return sameHost(p, plain(a)); });
}

std::vector<ip::address> ownAddresses() {
  // The interface list's own netlink dump, not getifaddrs(): under
  // qemu-user, where the MIPS builds' tests run, musl's getifaddrs() held the
  // stream's strand and no byte of the stream moved.
  std::vector<ip::address> out;
  const auto interfaces = netinfo::listInterfaces();
  if (!interfaces) return out;
  for (const netinfo::InterfaceAddresses& i : *interfaces) {
    for (const std::string& text : i.addresses) {
      boost::system::error_code ec;
      const ip::address a = ip::make_address(text, ec);
      if (!ec) out.push_back(a);
    }
  }
  return out;
}

bool socketPeerIsLocal(int fd) {
  ip::address peer, local;
  if (!socketAddress(fd, true, &peer) || !socketAddress(fd, false, &local)) return false;
  if (isLocalPeer(peer, local, {})) return true;
  return isLocalPeer(peer, local, ownAddresses());
}

}  // namespace zandrel::duplex
