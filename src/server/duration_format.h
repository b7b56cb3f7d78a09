// The request log's duration form: 850ns, 3µs, 12.5µs, 1.234567ms, 1.5s,
// 2m3.25s, 1h0m5s; "0s" for zero. Exact decimals, trailing zeros dropped.
#pragma once

#include <string>

#include "common/clock.h"

namespace zandrel::server {

std::string formatDuration(Duration d);

}  // namespace zandrel::server
