/*
 * Settles whether a stream sends by sendfile or by write. The environment variable is parsed once
 * into a shared Setting, from which checkDownloadPathVariable() and fixedDownloadPath() answer;
 * chooseDownloadPath() puts a fixed path before the device's traits.
 */
#include "duplex/download_path.h"

#include <cstdlib>

namespace zandrel::duplex {

namespace {

struct Setting {
  std::optional<DownloadPath> fixed;
  std::string error;
};

const Setting& setting() {
  // Initialised once even if threads race to the first call; later changes to the environment go
  // unseen.
  static const Setting kSetting = [] {
    Setting s;
    const char* text = std::getenv(kDownloadPathVariable);
    if (text != nullptr && !parseDownloadPath(text, s.fixed)) {
      s.error = std::string(kDownloadPathVariable) + ": \"" + text +
                "\" is none of auto, sendfile, write";
    }
    return s;
  }();
  return kSetting;
}

}  // namespace

bool parseDownloadPath(std::string_view text, std::optional<DownloadPath>& fixed) {
  if (text.empty() || text == "auto") {
    fixed.reset();
  } else if (text == "sendfile") {
    fixed = DownloadPath::sendfile;
  } else if (text == "write") {
    fixed = DownloadPath::write;
  } else {
    // fixed keeps its old value here, so a bad variable leaves the Setting without a fixed path.
    return false;
  }
  return true;
}

std::string checkDownloadPathVariable() { return setting().error; }

std::optional<DownloadPath> fixedDownloadPath() { return setting().fixed; }

DownloadPath chooseDownloadPath(std::optional<DownloadPath> fixed, std::optional<bool> device_gathers,
                                bool device_is_veth) {
  if (fixed) return *fixed;
  // Tested before gathering, so a veth that gathers pages still gets the write.
  if (device_is_veth) return DownloadPath::write;
  return device_gathers.value_or(true) ? DownloadPath::sendfile : DownloadPath::write;
}

}  // namespace zandrel::duplex
