/*
 * Reads settings from the environment at each call and turns port text into a number, leaving the
 * output untouched on failure.
 */
#include "cfg/config.h"

#include <cstdlib>

namespace zandrel::cfg {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

Config load() {
  return Config{envOr("APP_PORT_WEB", envOr("APP_PORT", "8764")), envOr(kAllowedHostsVariable, "")};
}

bool parsePort(const std::string& text, unsigned short& port) {
  // Five digits keep v at 99999 or less, so the arithmetic below cannot overflow before the range
  // test.
  if (text.empty() || text.size() > 5) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

std::string versionLine() {
  return std::string("zandrel ") + kVersion + " (commit " + kCommit + ", built " + kBuildTime +
         ")\n";
}

}  // namespace zandrel::cfg
