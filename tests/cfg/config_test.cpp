/*
 * Checks how the port setting is chosen from two environment variables, which port texts parse,
 * and the exact version line. The precedence test changes the process environment, which all tests
 * in this process share.
 */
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
  // An empty variable counts as unset: "" with "9000" falls through to "9000", and two empty ones
  // give the default.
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
  // Removed so that later tests don't see the last case's values.
  unsetenv("APP_PORT_WEB");
  unsetenv("APP_PORT");
}

TEST(Config, PortIsDecimalOnly) {
  struct Case {
    const char* text;
    int port;  // -1: refused
  } cases[] = {
      {"8764", 8764}, {"0", 0},       {"65535", 65535}, {"00080", 80},  {"65536", -1},
      {"99999", -1},  {"000080", -1}, {"", -1},         {"http", -1},   {"80a", -1},
      {"+80", -1},    {"-1", -1},     {" 80", -1},      {"80 ", -1},    {"0x50", -1},
  };
  for (const auto& c : cases) {
    // No case expects 7, so a parse that reports success without storing a port fails the
    // comparison.
    unsigned short port = 7;
    bool ok = parsePort(c.text, port);
    EXPECT_EQ(ok, c.port >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(Config, VersionLine) {
  // The trailing newline is part of the expected text.
  EXPECT_EQ(versionLine(), "zandrel 1.0.5 (commit local, built 2026-09-07T04:22:42Z)\n");
}

}  // namespace
}  // namespace zandrel::cfg
