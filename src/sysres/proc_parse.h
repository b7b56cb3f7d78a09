// Parsers for the kernel's processor and memory counters. They work on text
// streams, so captured files can be fed to them; they never fail: malformed
// lines are skipped, and an over-long line or a read error ends the parse
// with what came before it.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

namespace zandrel::sysres {

// One processor line of /proc/stat, in the kernel's clock ticks.
struct cpuTimes {
  std::uint64_t total = 0;  // sum of every counter on the line
  std::uint64_t idle = 0;   // idle plus iowait

  bool operator==(const cpuTimes&) const = default;
};

using CoreTimes = std::map<std::string, cpuTimes, std::less<>>;

struct CPUReading {
  cpuTimes aggregate;  // the "cpu" line; zero when there is none
  CoreTimes cores;     // "cpuN" lines by name
};

struct MemoryReading {
  std::uint64_t total_kb = 0;
  std::uint64_t available_kb = 0;  // never above total_kb
};

// Reads /proc/stat text. A later line of the same name replaces an earlier one.
CPUReading parseCPU(std::istream& in);

// Reads /proc/meminfo text. Available is MemAvailable, or when that is 0 (or
// missing) MemFree + Buffers + Cached, lowered to MemTotal if above it.
MemoryReading parseMemory(std::istream& in);

// "cpu" followed by one or more decimal digits and nothing else.
bool isCoreName(std::string_view name);

// Sort key of a core name: the number after "cpu". A rest that is not a
// signed decimal number gives 0; one beyond 64 bits saturates.
std::int64_t coreIndex(std::string_view name);

// Busy share between two readings in percent, one decimal; 0 when the
// counters did not advance, ran backwards or make no sense.
double percentFromDelta(const cpuTimes& prev, const cpuTimes& cur);

// Rounds half up to one decimal; negative values (and NaN) give 0.
double round1(double v);

}  // namespace zandrel::sysres
