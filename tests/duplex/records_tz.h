// Sets TZ for one test and restores it afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace zandrel::duplex::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the setenv below may invalidate what getenv points at.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ is removed again, since an empty value is a different setting to tzset.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zandrel::duplex::testing
