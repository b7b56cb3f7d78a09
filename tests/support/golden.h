// Golden files: the exact bytes a writer gives for a fixture, kept in
// tests/common/golden. expectGolden compares byte for byte; with
// ZANDREL_UPDATE_GOLDEN=1 in the environment it writes the file instead (for
// a change that means to alter the bytes, to be seen in the diff).
// Header-only so every test folder can use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace zandrel::testing {

inline void expectGolden(const std::string& name, const std::string& bytes) {
  const std::string path = std::string(ZANDREL_SOURCE_DIR) + "/tests/common/golden/" + name;
  if (const char* update = std::getenv("ZANDREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << bytes;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path << " (ZANDREL_UPDATE_GOLDEN=1 writes it)";
  const std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, want) << path;
}

}  // namespace zandrel::testing
