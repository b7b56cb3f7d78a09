/*
 * Finds which interface carries a local address and reads its state from a sysfs-style folder.
 * interfaceForAddress gets the host's interfaces from listInterfaces, picks one with firstCarrying
 * and passes its name to readInterfaceInfo, which builds the folder path and reads from it.
 * Failures become values in the record rather than errors, and nothing is kept between calls.
 */
#include "netinfo/interface_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "netinfo/interfaces.h"

namespace zandrel::netinfo {

namespace {

// Guards the path built in readInterfaceInfo. A NUL is refused as well because c_str() ends the
// path there: "eth0" followed by a NUL and more text would open eth0's files.
bool safeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole file, trimmed; "unknown" on any error, including one reported
// by the read itself (sysfs refuses the carrier of a device that is down).
std::string readTrimmed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "unknown";
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::string(trimSpace(text));
}

// Collects the entries named lower_*, so lower_eth0 yields eth0. A folder that cannot be opened
// and one without such entries give the same empty optional, which keeps a present list non-empty.
std::optional<std::vector<std::string>> lowerDevices(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  constexpr std::string_view kPrefix = "lower_";
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.substr(0, kPrefix.size()) == kPrefix) entries.emplace_back(name);
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end());  // byte order
  for (std::string& entry : entries) entry.erase(0, kPrefix.size());
  return entries;
}

}  // namespace

interfaceInfo unknownInterface() {
  interfaceInfo info;
  info.Confidence = "unknown";
  return info;
}

interfaceInfo readInterfaceInfo(std::string_view name, const std::string& sys_net_root) {
  interfaceInfo info;
  info.Name = std::string(name);
  info.Confidence = "local-address";
  if (!safeName(name)) {
    info.Carrier = "unknown";
    info.Operstate = "unknown";
    return info;
  }
  std::string dir = sys_net_root + "/" + info.Name;
  info.Carrier = readTrimmed(dir + "/carrier");
  info.Operstate = readTrimmed(dir + "/operstate");
  info.Lower = lowerDevices(dir);
  return info;
}

interfaceInfo interfaceForAddress(std::string_view address, const std::string& sys_net_root) {
  if (address.empty()) return unknownInterface();
  std::optional<std::vector<InterfaceAddresses>> interfaces = listInterfaces();
  if (!interfaces) return unknownInterface();
  const InterfaceAddresses* found = firstCarrying(*interfaces, std::string(address));
  if (found == nullptr) return unknownInterface();
  // found points into the local interfaces vector, so its name has to be used before this function
  // returns; the record holds its own copy.
  return readInterfaceInfo(found->name, sys_net_root);
}

}  // namespace zandrel::netinfo
