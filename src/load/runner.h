// A whole run of zandrel-load: start (or join) the session, run the
// streams, print the interval lines, end the session and report.
#pragma once

#include <cstdio>

#include "common/clock.h"
#include "load/options.h"

namespace zandrel::load {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStreamProblem = 1;  // a stream refused or cut, the session ended early
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;
inline constexpr int kExitRefused = 4;  // the test could not be started or joined

// Runs the test that `o` describes. Interval lines and the summary go to
// `out` (only the JSON object with o.json); one-line problems go to `err`,
// each prefixed with "zandrel-load: ". SIGINT and SIGTERM end the streams
// early and the session is ended as usual. Returns the exit status.
int runLoad(const Options& o, std::FILE* out, std::FILE* err, const Clock& clock = SystemClock::instance());

}  // namespace zandrel::load
