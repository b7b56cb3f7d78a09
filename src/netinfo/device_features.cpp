/*
 * Asks the kernel about network devices through the ethtool ioctl. The two by-name queries each
 * set the command in an ethtool structure of their own, have ethtoolRequest carry it over a
 * short-lived socket, and read the answer back from the same structure. The address query lists
 * the interfaces first and then asks by the name of the one it finds.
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

namespace {

// One ethtool request on the named interface; false when the kernel gives
// no answer (no such interface, a name too long, no ethtool in the kernel).
bool ethtoolRequest(const std::string& name, void* data) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  // The length check above leaves room for the terminator in the zeroed field: with an IFNAMSIZ of
  // 16, at most 15 characters are copied.
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = static_cast<char*>(data);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  ::close(fd);
  return rc == 0;
}

}  // namespace

std::optional<bool> interfaceGathers(const std::string& name) {
  ethtool_value value{};
  value.cmd = ETHTOOL_GSG;
  if (!ethtoolRequest(name, &value)) return std::nullopt;
  return value.data != 0;
}

bool interfaceIsVeth(const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (!ethtoolRequest(name, &info)) return false;
  info.driver[sizeof info.driver - 1] = '\0';
  return std::strcmp(info.driver, "veth") == 0;
}

std::optional<bool> addressGathers(const boost::asio::ip::address& local) {
  const auto interfaces = listInterfaces();
  if (!interfaces) return std::nullopt;
  // carrier points into interfaces, so that list must outlive it.
  const InterfaceAddresses* carrier = firstCarrying(*interfaces, canonicalAddressText(local.to_string()));
  if (carrier == nullptr) return std::nullopt;
  return interfaceGathers(carrier->name);
}

}  // namespace zandrel::netinfo
