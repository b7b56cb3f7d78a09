// The units of the system's figures.
#pragma once

namespace zandrel {

// A rate in Mbps: bits per second divided by 10^6, from `bytes` moved in
// `seconds`; 0 for a span that is not positive.
inline double mbps(double bytes, double seconds) {
  if (!(seconds > 0)) return 0;
  return bytes * 8 / seconds / 1e6;
}

}  // namespace zandrel
