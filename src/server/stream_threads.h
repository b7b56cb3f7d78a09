// How many threads serve the streams: one for each CPU this process may run
// on. A process held to fewer CPUs than the host has (taskset, a cpuset)
// gains nothing from more threads than those CPUs: the extra ones only hand
// the streams' turns to each other, each hand-over a futex wake-up and a
// context switch on the same CPU.
#pragma once

namespace zandrel::server {

// The CPUs in the calling thread's affinity mask, at least 1; the host's
// CPU count where the mask cannot be read.
unsigned streamThreadCount();

}  // namespace zandrel::server
