/*
 * Adds up the run and wait nanoseconds of the tasks under a directory, and judges from two such
 * sums whether CPU time ran short between them. readThreadTimes reads the files and passes each
 * first line to parseSchedstat. hostStarved only compares two finished sums, so the caller has to
 * keep the earlier one.
 */
#include "duplex/host_cpu.h"

#include <sched.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zandrel::duplex {

namespace {

bool number(std::string_view& rest, std::uint64_t* out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *out);
  if (ec != std::errc{} || end == rest.data()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

double grown(std::uint64_t before, std::uint64_t after) {
  // The counters are unsigned: subtracting a larger earlier sum would wrap round to a huge growth.
  return after > before ? static_cast<double>(after - before) / 1e9 : 0.0;
}

}  // namespace

std::optional<ThreadTimes> parseSchedstat(std::string_view line) {
  ThreadTimes t;
  if (!number(line, &t.run_ns) || !number(line, &t.wait_ns)) return std::nullopt;
  return t;
}

std::optional<ThreadTimes> readThreadTimes(const std::string& task_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(task_dir, ec);
  if (ec) return std::nullopt;
  ThreadTimes sum;
  bool any = false;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "schedstat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread ended in between
    if (auto t = parseSchedstat(line)) {
      sum.run_ns += t->run_ns;
      sum.wait_ns += t->wait_ns;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) sum.cpus = static_cast<unsigned>(CPU_COUNT(&set));
  return sum;
}

bool hostStarved(const ThreadTimes& before, const ThreadTimes& after, double wall_s) {
  if (!(wall_s > 0)) return false;
  const double wait = grown(before.wait_ns, after.wait_ns);
  const double run = grown(before.run_ns, after.run_ns);
  // A CPU count of 0 would make the threshold 0, which even an idle process meets. With 4 CPUs
  // over 2 s it takes 0.9 * 4 * 2 = 7.2 s of run time.
  if (after.cpus > 0 && run >= kSaturatedRunShare * after.cpus * wall_s) return true;
  return wait >= kStarvedWaitShare * wall_s && wait >= kStarvedWaitOverRun * run;
}

}  // namespace zandrel::duplex
