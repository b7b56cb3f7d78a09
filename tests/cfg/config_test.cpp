#include "cfg/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zandrel::cfg {
namespace {

struct EnvCase {
  const char* web;   // nullptr: unset
  const char* port;  // nullptr: unset
  const char* expected;
};

void setOrUnset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(Config, PortPrecedence) {
  EnvCase cases[] = {
      {nullptr, nullptr, "8764"},
      {nullptr, "9000", "9000"},
      {"9100", "9000", "9100"},
      {"", "9000", "9000"},
      {"", "", "8764"},
      {" 9100 ", nullptr, " 9100 "},  // returned without trimming
      {"http", nullptr, "http"},
  };
  for (const auto& c : cases) {
    setOrUnset("APP_PORT_WEB", c.web);
    setOrUnset("APP_PORT", c.port);
    EXPECT_EQ(load().port, c.expected);
  }
  unsetenv("APP_PORT_WEB");
  unsetenv("APP_PORT");
}

TEST(Config, VersionLine) {
  EXPECT_EQ(versionLine(), "zandrel 1.0.5 (commit local, built 2026-09-07T04:22:42Z)\n");
}

}  // namespace
}  // namespace zandrel::cfg
