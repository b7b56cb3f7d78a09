/*
 * Finds the interface that carries a local address and asks for the two traits that
 * chooseDownloadPath() weighs.
 */
#include "duplex/download_device.h"

#include "netinfo/address_text.h"
#include "netinfo/device_features.h"
#include "netinfo/interfaces.h"

namespace zandrel::duplex {

DownloadDevice downloadDeviceOf(const boost::asio::ip::address& local) {
  DownloadDevice d;
  const auto interfaces = netinfo::listInterfaces();
  if (!interfaces) return d;
  const netinfo::InterfaceAddresses* carrier =
      netinfo::firstCarrying(*interfaces, netinfo::canonicalAddressText(local.to_string()));
  // The defaults stand here: gathers empty and veth false, which chooseDownloadPath() takes as
  // sendfile when no path is fixed.
  if (carrier == nullptr) return d;
  d.gathers = netinfo::interfaceGathers(carrier->name);
  d.veth = netinfo::interfaceIsVeth(carrier->name);
  return d;
}

}  // namespace zandrel::duplex
