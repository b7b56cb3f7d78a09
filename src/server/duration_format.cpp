/*
 * Prints a nanosecond count with integer arithmetic alone, so no digit is rounded. The sign is
 * split off, the magnitude picks the unit, and fixed() writes the fraction.
 */
#include "server/duration_format.h"

#include <cstdint>

namespace zandrel::server {

namespace {

// value / 10^digits with the fraction's trailing zeros (and point) dropped.
std::string fixed(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that to_string loses: 1050000 with 6 digits leaves frac 50000,
  // padded to "050000", so the result is 1.05 and not 1.5.
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  std::uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Adding 1 before negating keeps the lowest int64 value from overflowing; the 1 is restored
    // once unsigned.
    u = static_cast<std::uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(ns);
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixed(u, 6) + "ms";
  std::uint64_t hours = u / 3600000000000ULL;
  std::uint64_t rest = u % 3600000000000ULL;
  std::uint64_t minutes = rest / 60000000000ULL;
  rest %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixed(rest, 9) + "s";
}

}  // namespace zandrel::server
