/*
 * Turns instants into local-time text and builds session ids. formatTime and timeOfDayID both
 * start from splitWall and localtime_r, so they agree on the second an instant belongs to.
 * randomID draws on the fill function it is given and falls back on timeOfDayID, so a failing
 * random source still yields an id, though a shorter-lived kind of unique. No state is kept
 * between calls.
 */
#include "duplex/records.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zandrel::duplex {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;
const char kHex[] = "0123456789abcdef";

// Splits wall-clock nanoseconds into whole seconds and the nanoseconds of
// that second (0 .. 999999999), also before 1970.
void splitWall(std::int64_t wall_ns, time_t* secs, std::int64_t* nanos) {
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder, and
  // one second is borrowed to lift it: -1 ns gives 0 s and -1 ns, then -1 s and 999999999 ns.
  std::int64_t s = wall_ns / kNsPerSec;
  std::int64_t n = wall_ns % kNsPerSec;
  if (n < 0) {
    n += kNsPerSec;
    s -= 1;
  }
  *secs = static_cast<time_t>(s);
  *nanos = n;
}

void appendHex(std::string& out, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
}

}  // namespace

std::string formatTime(const Instant& t) {
  time_t secs;
  std::int64_t nanos;
  splitWall(t.wall_ns, &secs, &nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Nine padded digits keep the leading zeros that give the fraction its value: 50000000 ns
    // becomes 050000000, then .05. Trimming stops in time because nanos is not zero here.
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string_view f(frac, 9);
    while (f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that the divisions work on a positive number: -12600 s gives
    // 210 minutes and thus -03:30.
    char sign = offset < 0 ? '-' : '+';
    long minutes = std::labs(offset) / 60;  // seconds of an odd offset are dropped
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

bool systemRandom(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from got.
    ssize_t r = getrandom(buf + got, len - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Repeats for equal times of day, even on different days, since no date goes in.
std::string timeOfDayID(const Instant& now) {
  time_t secs;
  std::int64_t nanos;
  splitWall(now.wall_ns, &secs, &nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%02d%02d%02d.%06lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long long>(nanos / 1000));
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(n));
  appendHex(out, reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(n));
  return out;
}

std::string randomID(const Instant& now, RandomFill fill) {
  unsigned char bytes[12];
  if (!fill(bytes, sizeof bytes)) return timeOfDayID(now);
  std::string out;
  out.reserve(2 * sizeof bytes);
  appendHex(out, bytes, sizeof bytes);
  return out;
}

std::string randomID() { return randomID(SystemClock::instance().now()); }

}  // namespace zandrel::duplex
