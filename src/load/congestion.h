// The TCP congestion control of the client's sockets (TCP_CONGESTION).
#pragma once

#include <string>

namespace zandrel::load {

// Sets the congestion control `name` on the socket `fd`; the system's
// reason when it cannot (strerror text), or empty.
std::string setCongestion(int fd, const std::string& name);

// Why sockets of this address family cannot have the congestion control
// `name` ("cannot use the congestion control ..."), or empty: tried on a
// socket of their own kind before a test starts.
std::string congestionProblem(const std::string& name, int family);

}  // namespace zandrel::load
