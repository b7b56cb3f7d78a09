// Address texts as the request log and the endpoints show them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace zandrel::server {

// "host:port"; an IPv6 host in brackets; an IPv4-mapped address as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace zandrel::server
