// The configuration: the listening port and the further host names to
// answer to, from the environment only.
#pragma once

#include <string>

namespace zandrel::cfg {

// Set by the build (CMake cache variables ZANDREL_VERSION and friends).
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBuildTime;

// The variable that lists further host names to answer to.
inline constexpr const char* kAllowedHostsVariable = "APP_ALLOWED_HOSTS";

struct Config {
  std::string port;  // the port part of the listening address, as configured
  // APP_ALLOWED_HOSTS as set: host names a request's Host may carry besides
  // the host's addresses and LAN names, comma-separated; checked when the
  // server starts.
  std::string allowed_hosts = {};
};

// The variable's value when it is set and not empty, else the fallback.
// The value is returned unchanged, without trimming.
std::string envOr(const char* name, const std::string& fallback);

// Port: APP_PORT_WEB, else APP_PORT, else "8764"; allowed_hosts:
// APP_ALLOWED_HOSTS, else empty.
Config load();

// The port text as a TCP port: decimal digits only (at most five), 0 to
// 65535. Service names are not looked up: a statically linked program cannot
// load the C library's name service.
bool parsePort(const std::string& text, unsigned short& port);

// "zandrel <version> (commit <commit>, built <time>)" plus a line feed.
std::string versionLine();

}  // namespace zandrel::cfg
