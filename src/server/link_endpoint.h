// The handler of "/api/link": the requesting client's own link as this
// host's kernel knows it, looked up afresh for the connection's two
// addresses. It names no other station: the lookup is for the peer of the
// connection it answers.
#pragma once

#include <string>

#include "http/http_types.h"

namespace zandrel::server {

// GET only, else 405 "method not allowed". Always 200 with the link record
// otherwise: what could not be learned is its reason, never an error.
// sys_net_root is the network-device tree to read.
http::Response handleLink(const http::Request& req,
                          const std::string& sys_net_root = "/sys/class/net");

}  // namespace zandrel::server
