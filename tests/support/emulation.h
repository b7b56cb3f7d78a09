// Whether the test runs under a user-mode emulator: a cross build's ctest
// starts every test program through an emulator command that sets
// ZANDREL_EMULATED=1 (see cmake/toolchains/).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zandrel::testing {

inline bool emulated() {
  const char* v = std::getenv("ZANDREL_EMULATED");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace zandrel::testing

// Skips the current test under emulation; `reason` says what the emulator
// cannot do that the test needs.
#define ZANDREL_SKIP_IF_EMULATED(reason) \
  if (::zandrel::testing::emulated()) GTEST_SKIP() << "under user-mode emulation: " << reason
