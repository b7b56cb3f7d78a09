/*
 * Asks the kernel through the ethtool ioctl whether an interface has scatter-gather switched on,
 * by its name or by a local address it carries. A step that fails gives nullopt, so false means
 * that the kernel answered and the feature is off.
 */
#include "netinfo/device_features.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netinfo/address_text.h"
#include "netinfo/interfaces.h"

namespace zandrel::netinfo {

std::optional<bool> interfaceGathers(const std::string& name) {
  // The name must leave room in ifr_name for its terminating zero, which comes from the zeroed req
  // and not from the copy.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  // Only a handle for the ioctl; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ethtool_value value{};
  value.cmd = ETHTOOL_GSG;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&value);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return value.data != 0;
}

std::optional<bool> addressGathers(const boost::asio::ip::address& local) {
  const auto interfaces = listInterfaces();
  if (!interfaces) return std::nullopt;
  const InterfaceAddresses* carrier = firstCarrying(*interfaces, canonicalAddressText(local.to_string()));
  if (carrier == nullptr) return std::nullopt;
  return interfaceGathers(carrier->name);
}

}  // namespace zandrel::netinfo
