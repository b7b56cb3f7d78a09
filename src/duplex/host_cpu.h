// This process's threads' time on a CPU and their time runnable but waiting
// for one, from the kernel's scheduler statistics: how the limit verdict
// (limit_share.h) tells a host short of CPU (a CPU quota, or CPUs busy with
// other work) from one that had the CPU it wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::duplex {

// Nanoseconds, summed over the process's threads, cumulative.
struct ThreadTimes {
  std::uint64_t run_ns = 0;   // on a CPU
  std::uint64_t wait_ns = 0;  // runnable, waiting on a run queue (or held by a quota)
  unsigned cpus = 0;          // CPUs the process may run on; 0 unknown
};

// One task's schedstat line: "<run ns> <wait ns> <timeslices>". Empty when
// the first two fields are not decimal numbers.
std::optional<ThreadTimes> parseSchedstat(std::string_view line);

// The sum over every task under task_dir (each one's "schedstat"), with
// the CPUs this process may run on; empty when none could be read (no
// scheduler statistics on this kernel).
std::optional<ThreadTimes> readThreadTimes(const std::string& task_dir = "/proc/self/task");

// Threads waiting for a CPU at least this part of the time (summed over
// them), and at least twice as long as they ran, are a host short of CPU:
// measured, a server under a 10 % quota waited 2.3 s a second and one
// beside busy loops 4.0, while on a machine with a load of 40 on 15 cores
// one that had its CPU waited at most 0.19...
inline constexpr double kStarvedWaitShare = 0.5;
inline constexpr double kStarvedWaitOverRun = 2.0;
// ...and so is one whose threads ran this part of every CPU it may use.
inline constexpr double kSaturatedRunShare = 0.9;

// Whether the host was short of CPU between two readings wall_s apart: its
// threads waited at least kStarvedWaitShare of wall_s and kStarvedWaitOverRun
// times as long as they ran, or ran kSaturatedRunShare of all the CPUs after.cpus. Sums
// that went back (a thread ended) count as no growth.
bool hostStarved(const ThreadTimes& before, const ThreadTimes& after, double wall_s);

}  // namespace zandrel::duplex
