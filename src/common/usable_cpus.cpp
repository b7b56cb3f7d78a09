/*
 * Counts the CPUs in the affinity mask, with the hardware count as fallback.
 */
#include "common/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zandrel {

unsigned usableCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int n = CPU_COUNT(&mask);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zandrel
