/*
 * Turns the kernel's counter text into readings and computes shares from them. parseCPU and
 * parseMemory pull lines through LineReader and splitFields; the processor side drops a line with
 * a bad number, while the memory side substitutes a value. percentFromDelta then compares two
 * processor readings, and round1 gives the result its single decimal. Nothing here keeps state
 * between calls.
 */
#include "sysres/proc_parse.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "sysres/line_reader.h"

namespace zandrel::sysres {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A strict unsigned decimal: digits only, within 64 bits.
std::optional<std::uint64_t> parseU64(std::string_view s) {
  // The digit check turns away a minus sign and an empty field; after it, from_chars can fail only
  // by overflow.
  if (!allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The lenient form of the memory file: not a number gives 0, a number
// beyond 64 bits gives the largest value.
std::uint64_t parseU64Lenient(std::string_view s) {
  if (!allDigits(s)) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return kMaxU64;
  return ec == std::errc{} ? v : 0;
}

// Compares against the room left above b, so the test itself cannot overflow.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

}  // namespace

bool isCoreName(std::string_view name) {
  return name.size() > 3 && name.substr(0, 3) == "cpu" && allDigits(name.substr(3));
}

// Gives numeric order where text order would put "cpu10" before "cpu2". The number is parsed as an
// unsigned magnitude with the sign kept apart, so that both ends of the signed range can be
// handled.
std::int64_t coreIndex(std::string_view name) {
  std::string_view rest = name;
  if (rest.substr(0, 3) == "cpu") rest.remove_prefix(3);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (!allDigits(rest)) return 0;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  (void)ptr;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // On overflow from_chars leaves magnitude at 0, so the error code must be tested as well as
    // the value.
    if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + 1)
      return std::numeric_limits<std::int64_t>::min();
    // 2^63 is a valid negative magnitude but has no positive signed counterpart, so it is mapped
    // directly instead of being negated.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

CPUReading parseCPU(std::istream& in) {
  CPUReading reading;
  LineReader lines(in);
  std::string_view line;
  std::vector<std::uint64_t> values;
  while (lines.next(line)) {
    std::vector<std::string_view> fields = splitFields(line);
    // A name and at least four counters are required, which makes values[3] below a valid index.
    if (fields.size() < 5 || fields[0].substr(0, 3) != "cpu") continue;
    std::string_view name = fields[0];
    if (name != "cpu" && !isCoreName(name)) continue;
    values.clear();
    bool ok = true;
    // One bad counter rejects the whole line, because a partial total would distort the next
    // share.
    for (std::size_t i = 1; i < fields.size() && ok; ++i) {
      std::optional<std::uint64_t> v = parseU64(fields[i]);
      if (v)
        values.push_back(*v);
      else
        ok = false;
    }
    if (!ok) continue;
    cpuTimes t;
    for (std::uint64_t v : values) t.total += v;  // wraps like the kernel's own counters
    // The fourth counter is idle and the fifth, when present, iowait. "cpu 10 0 5 80 5" gives
    // total 100 and idle 85.
    t.idle = values[3];
    if (values.size() >= 5) t.idle += values[4];
    if (name == "cpu")
      reading.aggregate = t;
    else
      reading.cores.insert_or_assign(std::string(name), t);
  }
  return reading;
}

MemoryReading parseMemory(std::istream& in) {
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  LineReader lines(in);
  std::string_view line;
  while (lines.next(line)) {
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2) continue;
    std::string_view key = fields[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    std::uint64_t value = parseU64Lenient(fields[1]);
    if (key == "MemTotal")
      total = value;
    else if (key == "MemAvailable")
      available = value;
    else if (key == "MemFree")
      free = value;
    else if (key == "Buffers")
      buffers = value;
    else if (key == "Cached")
      cached = value;
  }
  // Saturating sums keep huge inputs from wrapping to a small value; the cap below then brings
  // them down to the total. With no MemTotal both results are 0.
  if (available == 0) available = addSaturating(addSaturating(free, buffers), cached);
  if (available > total) available = total;
  return MemoryReading{total, available};
}

// The guards come before the unsigned subtractions, which would otherwise wrap to huge numbers.
// From total 100, idle 80 to total 300, idle 200, 200 ticks elapsed and 120 were idle, so the
// result is 40.
double percentFromDelta(const cpuTimes& prev, const cpuTimes& cur) {
  if (cur.total <= prev.total || cur.idle < prev.idle) return 0;
  std::uint64_t elapsed = cur.total - prev.total;
  std::uint64_t idle = cur.idle - prev.idle;
  if (idle > elapsed) return 0;
  return round1(static_cast<double>(elapsed - idle) * 100 / static_cast<double>(elapsed));
}

// The negated comparison also catches NaN. 66.666 becomes 667.16, is cut to 667 and returns 66.7.
double round1(double v) {
  if (!(v >= 0)) return 0;
  double scaled = v * 10 + 0.5;
  // Beyond the 64-bit range a double has no fraction left to cut off.
  if (scaled >= 9223372036854775808.0) return v;
  return static_cast<double>(static_cast<std::int64_t>(scaled)) / 10;
}

}  // namespace zandrel::sysres
