// What the device a stream's download leaves by says about its path: the
// interface that carries the stream's local address, whether it gathers
// pages (scatter-gather) and whether it is one end of a veth pair.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

namespace zandrel::duplex {

struct DownloadDevice {
  std::optional<bool> gathers;  // empty: the kernel did not say
  bool veth = false;
};

// The device that carries `local` (the first in ascending index when
// several do); nothing known when none does or the interfaces cannot be
// listed.
DownloadDevice downloadDeviceOf(const boost::asio::ip::address& local);

}  // namespace zandrel::duplex
