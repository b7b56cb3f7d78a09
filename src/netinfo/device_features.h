// What a network device can do for a sender, as the kernel reports it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

namespace zandrel::netinfo {

// Whether the named interface sends frames gathered from pages the sender
// hands over (scatter-gather): only then can a socket send file pages
// without copying them. Empty when the kernel gives no answer (no such
// interface, no ethtool interface in the kernel). Asks the kernel of the
// calling thread's network namespace; any thread may call it.
std::optional<bool> interfaceGathers(const std::string& name);

// Whether the named interface's driver is veth (ethtool's driver name);
// false when the kernel does not say. The same kernel as above.
bool interfaceIsVeth(const std::string& name);

// The same for the interface that carries a local address of this host
// (the first in ascending index when several do); empty when none does or
// the interfaces cannot be listed.
std::optional<bool> addressGathers(const boost::asio::ip::address& local);

}  // namespace zandrel::netinfo
