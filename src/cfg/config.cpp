#include "cfg/config.h"

#include <cstdlib>

namespace zandrel::cfg {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

Config load() {
  return Config{envOr("APP_PORT_WEB", envOr("APP_PORT", "8764"))};
}

std::string versionLine() {
  return std::string("zandrel ") + kVersion + " (commit " + kCommit + ", built " + kBuildTime + ")\n";
}

}  // namespace zandrel::cfg
