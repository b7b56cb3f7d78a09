#include "duplex/download_device.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netinfo/address_text.h"
#include "netinfo/device_features.h"
#include "netinfo/interfaces.h"

namespace zandrel::duplex {

bool interfaceIsVeth(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  ::close(fd);
  if (rc != 0) return false;
  info.driver[sizeof info.driver - 1] = '\0';
  return std::strcmp(info.driver, "veth") == 0;
}

DownloadDevice downloadDeviceOf(const boost::asio::ip::address& local) {
  DownloadDevice d;
  const auto interfaces = netinfo::listInterfaces();
  if (!interfaces) return d;
  const netinfo::InterfaceAddresses* carrier =
      netinfo::firstCarrying(*interfaces, netinfo::canonicalAddressText(local.to_string()));
  if (carrier == nullptr) return d;
  d.gathers = netinfo::interfaceGathers(carrier->name);
  d.veth = interfaceIsVeth(carrier->name);
  return d;
}

}  // namespace zandrel::duplex
