/*
 * Tables for the two steps that settle a download's path: a text is parsed into an optional fixed
 * path, then that value is weighed against what is known of the device. An empty optional means
 * that nothing is fixed.
 */
#include "duplex/download_path.h"

#include <gtest/gtest.h>

namespace zandrel::duplex {
namespace {

using Fixed = std::optional<DownloadPath>;

TEST(DownloadPath, TheVariablesTexts) {
  struct Case {
    const char* text;
    bool good;
    Fixed fixed;
  } cases[] = {
      {"", true, std::nullopt},        {"auto", true, std::nullopt},
      {"sendfile", true, DownloadPath::sendfile}, {"write", true, DownloadPath::write},
      {"Write", false, std::nullopt},  {" write", false, std::nullopt},
      {"zerocopy", false, std::nullopt}, {"write,sendfile", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts as a value, not empty, so "" and "auto" pass only if the parser really clears it.
    Fixed fixed = DownloadPath::write;
    EXPECT_EQ(parseDownloadPath(c.text, fixed), c.good) << c.text;
    // For a rejected text only the return value is checked; what is left in `fixed` is not pinned
    // down.
    if (c.good) {
      EXPECT_EQ(fixed, c.fixed) << c.text;
    }
  }
}

// With nothing fixed, veth is enough for write even when the device gathers, and otherwise only a
// definite false gives write. A fixed path overrides both: gathers and veth both true give write
// when unset, but sendfile when sendfile is fixed.
TEST(DownloadPath, AFixedPathWinsElseTheDeviceDecides) {
  struct Case {
    Fixed fixed;
    std::optional<bool> gathers;
    bool veth;
    DownloadPath want;
  } cases[] = {
      {std::nullopt, true, false, DownloadPath::sendfile},
      {std::nullopt, false, false, DownloadPath::write},
      {std::nullopt, std::nullopt, false, DownloadPath::sendfile},  // the kernel did not say
      {std::nullopt, true, true, DownloadPath::write},              // veth gathers, and writes
      {DownloadPath::sendfile, true, true, DownloadPath::sendfile},
      {DownloadPath::sendfile, false, false, DownloadPath::sendfile},
      {DownloadPath::write, true, false, DownloadPath::write},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseDownloadPath(c.fixed, c.gathers, c.veth), c.want);
}

}  // namespace
}  // namespace zandrel::duplex
