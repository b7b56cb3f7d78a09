// How many CPUs this process may run on: a process held to fewer CPUs than
// the host has (taskset, a cpuset) gains nothing from more busy threads than
// those CPUs, which only hand work to each other on the same CPU.
#pragma once

namespace zandrel {

// The CPUs in the calling thread's affinity mask, at least 1; the host's
// CPU count where the mask cannot be read.
unsigned usableCpus();

}  // namespace zandrel
