#include "netinfo/link_speed.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>

namespace zandrel::netinfo {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The file's first line; empty when it cannot be read (sysfs refuses the
// speed of a device that is down).
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return "";
  return line;
}

// ETHTOOL_GLINKSETTINGS: the first call learns how many words the driver's
// mode masks take, the second reads the settings with room for them.
std::optional<LinkSpeed> linkSettings(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The settings and the three masks after them (supported, advertised,
  // the partner's), each at most SCHAR_MAX words.
  alignas(ethtool_link_settings)
      std::uint8_t buffer[sizeof(ethtool_link_settings) + 3 * SCHAR_MAX * sizeof(std::uint32_t)] =
          {};
  auto* settings = reinterpret_cast<ethtool_link_settings*>(buffer);
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(buffer);
  settings->cmd = ETHTOOL_GLINKSETTINGS;
  bool ok = ::ioctl(fd, SIOCETHTOOL, &req) == 0 && settings->link_mode_masks_nwords < 0;
  if (ok) {
    const auto words = static_cast<std::int8_t>(-settings->link_mode_masks_nwords);
    std::memset(buffer, 0, sizeof buffer);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    settings->link_mode_masks_nwords = words;
    ok = ::ioctl(fd, SIOCETHTOOL, &req) == 0;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return speedFromSettings(settings->speed, settings->duplex);
}

}  // namespace

LinkSpeed speedFromSettings(std::uint32_t speed, std::uint8_t duplex) {
  LinkSpeed out;
  if (speed != 0 && speed != static_cast<std::uint32_t>(SPEED_UNKNOWN)) out.mbps = speed;
  if (duplex == DUPLEX_FULL) out.duplex = "full";
  if (duplex == DUPLEX_HALF) out.duplex = "half";
  return out;
}

LinkSpeed speedFromFiles(std::string_view speed, std::string_view duplex) {
  LinkSpeed out;
  speed = trimmed(speed);
  std::uint32_t mbps = 0;
  const auto [end, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), mbps);
  if (ec == std::errc() && end == speed.data() + speed.size() && mbps > 0) out.mbps = mbps;
  duplex = trimmed(duplex);
  if (duplex == "full" || duplex == "half") out.duplex = std::string(duplex);
  return out;
}

LinkSpeed readLinkSpeed(const std::string& name, const std::string& sys_net_root) {
  if (auto settings = linkSettings(name); settings && settings->mbps) return *settings;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  const std::string dir = sys_net_root + "/" + name + "/";
  return speedFromFiles(firstLine(dir + "speed"), firstLine(dir + "duplex"));
}

}  // namespace zandrel::netinfo
