/*
 * Selects a TCP congestion control by name and can test on a throwaway socket, never connected,
 * whether the kernel lets this process use it.
 */
#include "load/congestion.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel::load {

std::string setCongestion(int fd, const std::string& name) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) == 0)
    return {};
  return std::strerror(errno);
}

std::string congestionProblem(const std::string& name, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::string("cannot open a socket: ") + std::strerror(errno);
  // Holds the error as text already, so close() changing errno does no harm.
  std::string why = setCongestion(fd, name);
  ::close(fd);
  if (why.empty()) return {};
  return "cannot use the congestion control " + name + ": " + why;
}

}  // namespace zandrel::load
