// Address texts as this host compares and shows them: the request log and
// the endpoints' peer and local addresses, and the interface list.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::netinfo {

// The host of "host:port" or "[host]:port" (brackets dropped, a "%zone"
// kept). A text that does not split that way (no port, more than one colon
// outside brackets, a stray or missing bracket) is returned whole.
std::string hostPart(std::string_view text);

// Canonical text: IPv4 dotted decimal, also for an IPv4-mapped IPv6 address;
// other IPv6 in the compressed lower-case form of RFC 5952.
std::string canonicalIPv4(const std::array<std::uint8_t, 4>& bytes);
std::string canonicalIPv6(const std::array<std::uint8_t, 16>& bytes);

// Rewrites an address text in canonical form; an IPv6 zone suffix ("%eth0")
// is kept after the address. Text that is no address is returned unchanged.
std::string canonicalAddressText(std::string_view text);

// "host:port"; an IPv6 host in brackets; an IPv4-mapped address as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace zandrel::netinfo
