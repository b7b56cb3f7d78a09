/*
 * Produces host snapshots by comparing fresh counters with those kept from the previous call. Read
 * opens the files and passes them to Sample, which parses, computes memory figures and sorts the
 * cores before it takes the lock. Under the lock it measures each share and replaces the stored
 * counters in one step, so concurrent callers never see a half-updated set. writeJson works on the
 * finished snapshot and needs no lock.
 */
#include "sysres/sampler.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zandrel::sysres {

Snapshot Sampler::Sample(std::istream& stat, std::istream& meminfo) {
  CPUReading cpu = parseCPU(stat);
  MemoryReading mem = parseMemory(meminfo);

  Snapshot snap;
  snap.MemTotalKB = mem.total_kb;
  snap.MemAvailableKB = mem.available_kb;
  // Also keeps the division away from a zero total: available is never above total, so total 0
  // fails this test.
  if (mem.available_kb < mem.total_kb) {
    snap.MemUsedKB = mem.total_kb - mem.available_kb;
    snap.MemUsedPercent =
        round1(static_cast<double>(snap.MemUsedKB) * 100 / static_cast<double>(mem.total_kb));
  }

  // The views point at keys of cpu.cores, which must stay unmodified until the loop below ends.
  std::vector<std::string_view> names;
  names.reserve(cpu.cores.size());
  for (const auto& entry : cpu.cores) names.push_back(entry.first);
  std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
    return coreIndex(a) < coreIndex(b);
  });
  snap.CPUCorePercent.reserve(names.size());

  MutexLock lock(mu_);
  // The first reading has nothing to compare with and reports 0.
  if (seen_) snap.CPUPercent = percentFromDelta(total_, cpu.aggregate);
  for (std::string_view name : names) {
    const cpuTimes& current = cpu.cores.find(name)->second;
    auto stored = cores_.find(name);
    double percent = 0;
    // A core seen for the first time reports 0 and is stored. One that was absent for some
    // readings is measured against its last stored counters, so its share covers the whole gap.
    if (stored != cores_.end()) {
      if (seen_) percent = percentFromDelta(stored->second, current);
      stored->second = current;
    } else {
      cores_.emplace(std::string(name), current);
    }
    snap.CPUCorePercent.push_back({std::string(name), percent});
  }
  total_ = cpu.aggregate;
  seen_ = true;
  return snap;
}

Snapshot Sampler::Read(const std::string& stat_path, const std::string& meminfo_path) {
  std::ifstream stat(stat_path, std::ios::binary);
  // Returning before Sample leaves the stored counters alone, so the next good reading is measured
  // from the last good one.
  if (!stat.is_open()) return Snapshot{};
  std::ifstream meminfo(meminfo_path, std::ios::binary);
  Snapshot snap;
  if (meminfo.is_open()) {
    snap = Sample(stat, meminfo);
  } else {
    // An empty stream parses to zero memory figures while the processor shares are still measured
    // and stored.
    std::istringstream empty;
    snap = Sample(stat, empty);
  }
  meminfo.close();
  stat.close();
  return snap;
}

void writeJson(JsonWriter& out, const Snapshot& snap) {
  out.beginObject();
  out.key("cpu_percent").number(snap.CPUPercent);
  out.key("cpu_core_percent");
  if (snap.CPUCorePercent.empty()) {
    out.null();
  } else {
    out.beginArray();
    for (const CPUCorePercent& core : snap.CPUCorePercent) {
      out.beginObject();
      out.key("name").string(core.Name);
      out.key("percent").number(core.Percent);
      out.endObject();
    }
    out.endArray();
  }
  out.key("mem_total_kb").uinteger(snap.MemTotalKB);
  out.key("mem_available_kb").uinteger(snap.MemAvailableKB);
  out.key("mem_used_kb").uinteger(snap.MemUsedKB);
  out.key("mem_used_percent").number(snap.MemUsedPercent);
  out.endObject();
}

}  // namespace zandrel::sysres
