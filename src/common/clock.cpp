#include "common/clock.h"

#include <time.h>

namespace zandrel {

namespace {
std::int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

Instant SystemClock::now() const {
  return Instant::at(read(CLOCK_REALTIME), read(CLOCK_MONOTONIC));
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace zandrel
