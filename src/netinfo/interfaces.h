// The host's network interfaces and their addresses, read from the kernel's
// routing socket on every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zandrel::netinfo {

struct InterfaceAddresses {
  int index = 0;                       // kernel interface index
  std::string name;                    // the interface's own name (not an address label)
  std::vector<std::string> addresses;  // IPv4 and IPv6, each in canonical text
};

// Every interface whatever its state, in ascending index. Empty optional when
// the interfaces cannot be listed; an interface whose addresses cannot be
// listed has none.
std::optional<std::vector<InterfaceAddresses>> listInterfaces();

// The first interface in list order that carries the address (canonical
// text, compared byte for byte), or null.
const InterfaceAddresses* firstCarrying(const std::vector<InterfaceAddresses>& interfaces,
                                        const std::string& address);

}  // namespace zandrel::netinfo
