// Every limit that protects the host from a hostile or unlucky LAN, in one
// place, each with its reason. A router with 64-256 MB of RAM can afford
// them; no real LAN comes near them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zandrel::limits {

using namespace std::chrono_literals;

// --- HTTP front end -------------------------------------------------------------



// --- streams and the session ------------------------------------------------------



// --- stream sockets ----------------------------------------------------------------

// Nothing received from a stream's peer for this long: probe whether it is
// still there. Longer than any pause of a live peer (a Wi-Fi client stalls
// for a few seconds at most), so a healthy idle peer costs only a probe.
inline constexpr std::chrono::seconds kStreamKeepaliveIdle = 10s;
// Between unanswered probes: two of them fit before the peer is given up.
inline constexpr std::chrono::seconds kStreamKeepaliveInterval = 5s;
// Unanswered probes that end the connection where the user timeout is not
// honoured: idle + count x interval = 20 s, the same bound.
inline constexpr int kStreamKeepaliveCount = 2;
// Data unacknowledged (or a closed window) for this long, or no answer to
// keepalive for this long after the last byte received: the peer is gone.
// A link that is down this long is an interruption, not a stall.
inline constexpr std::chrono::milliseconds kStreamUserTimeout = 20s;

}  // namespace zandrel::limits
