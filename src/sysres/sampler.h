// CPU and memory shares of this host, from the kernel's process filesystem.
// Processor shares are measured between this reading and the previous one
// made by any caller; nothing is read in the background.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/mutex.h"
#include "sysres/proc_parse.h"

namespace zandrel::sysres {

struct CPUCorePercent {
  std::string Name;    // "cpu" and the core's number
  double Percent = 0;  // busy share since the previous reading, one decimal
};

// The answer of the system endpoint. Every percentage lies in 0..100.
struct Snapshot {
  double CPUPercent = 0;
  std::vector<sysres::CPUCorePercent> CPUCorePercent;  // by core number; empty is written as null
  std::uint64_t MemTotalKB = 0;
  std::uint64_t MemAvailableKB = 0;
  std::uint64_t MemUsedKB = 0;
  double MemUsedPercent = 0;
};

// Writes the snapshot as one JSON object, keys in field order.
void writeJson(JsonWriter& out, const Snapshot& snap);

// One per process, shared by every request. Thread-safe.
class Sampler {
 public:
  Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Opens, reads and closes both files within the call. When the processor
  // file cannot be opened the answer is the zero snapshot and the sampler is
  // left as it was; a missing memory file reads as empty.
  Snapshot Read(const std::string& stat_path = "/proc/stat",
                const std::string& meminfo_path = "/proc/meminfo") EXCLUDES(mu_);

  // All of Read but the opening: parses both texts (without the lock), then
  // measures against the stored counters and stores the new ones.
  Snapshot Sample(std::istream& stat, std::istream& meminfo) EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool seen_ GUARDED_BY(mu_) = false;  // a reading has been stored
  cpuTimes total_ GUARDED_BY(mu_);     // aggregate line of the previous reading
  CoreTimes cores_ GUARDED_BY(mu_);    // each core at the last reading that had it; never shrinks
};

}  // namespace zandrel::sysres
