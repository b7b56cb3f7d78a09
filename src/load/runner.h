// A whole run of zandrel-load: start (or join) the session, run the
// streams, print the interval lines, end the session and report.
#pragma once

#include <cstdio>

#include "common/clock.h"
#include "load/options.h"

namespace zandrel::load {

// Exit statuses.
inline constexpr int kExitOk = 0;
// A stream refused or cut during the run (a download message cut by the
// stop is normal), the session ended elsewhere, the run interrupted.
inline constexpr int kExitStreamProblem = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;
inline constexpr int kExitRefused = 4;  // the test could not be started or joined

// Runs the test that `o` describes. Interval lines and the summary go to
// `out` (only the JSON object with o.json); one-line problems and notices
// go to `err`, each prefixed with "zandrel-load: ". A session that the run
// started is stopped on every way out once it began: at the end of the
// time, when streams fail, on an error, and on SIGINT or SIGTERM, which end
// the streams early (a second one cuts the waits for the streams' end
// short). Returns the exit status.
int runLoad(const Options& o, std::FILE* out, std::FILE* err, const Clock& clock = SystemClock::instance());

}  // namespace zandrel::load
