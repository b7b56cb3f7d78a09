// The handler of "/api/ping": the client's address as this host sees it, the
// host address it reached, and the interface that carries that address.
#pragma once

#include <string>

#include "http/http_types.h"

namespace zandrel::server {

// Every method alike; reads neither query nor body; always 200 with the
// seven-member object. sys_net_root is the network-device tree to read.
http::Response handlePing(const http::Request& req,
                          const std::string& sys_net_root = "/sys/class/net");

}  // namespace zandrel::server
