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

// A request's header block: a browser's headers to a host on the LAN are a
// few hundred bytes; more is refused with 431.
inline constexpr std::size_t kHttpHeaderBytes = 16 * 1024;
// Reading one request's header block, from its first byte to its end.
inline constexpr auto kHttpHeaderTime = 10s;
// A kept-alive connection waiting for its next request.
inline constexpr auto kHttpIdleTime = 30s;
// Reading a request body (the part read before and the part drained after
// the reply, each): no request body of this API needs more than a moment.
inline constexpr auto kHttpBodyTime = 10s;
// Writing a reply without a byte of progress: a peer that never reads its
// replies (pipelining without reading) gives up its connection.
inline constexpr auto kHttpWriteStallTime = 20s;
// Unread body after the reply beyond which the connection is closed rather
// than drained.
inline constexpr std::size_t kHttpDrainBytes = 256 * 1024;
// Connections open at once in their HTTP phase (a connection upgraded to a
// stream leaves this count): a console needs a handful; beyond it each new
// connection gets 503 "server busy" and is closed.
inline constexpr int kHttpMaxConnections = 256;
// How long a refused connection may take to receive its 503 before it is
// closed.
inline constexpr auto kHttpRefusalLinger = 1s;
// Log lines waiting for standard output or standard error, in bytes: a
// stalled logger costs at most this; later lines are dropped and counted.
inline constexpr std::size_t kLogQueueBytes = 256 * 1024;
// At most one unexpected connection-error line per this interval; the rest
// are counted in the next line.
inline constexpr auto kConnectionErrorLogInterval = 1s;
// After this many HTTP connections were open at once, freed heap is handed
// back to the system when the last one closes.
inline constexpr int kHttpTrimAfterPeak = 32;


// --- streams and the session ------------------------------------------------------



// --- stream sockets ----------------------------------------------------------------



}  // namespace zandrel::limits
