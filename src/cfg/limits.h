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
// stream leaves this count): a console needs a handful. A newcomer beyond
// it takes the place of the connection idle longest (waiting for its first
// or next request); only when every one has a request in progress is it
// answered 503 "server busy" and closed.
inline constexpr int kHttpMaxConnections = 256;
// Of those, connections of one peer (an IPv4 address, an IPv6 /64): beyond
// it the peer's own longest-idle connection gives way, or the newcomer is
// refused when all of the peer's are busy. Half the table: one device
// cannot hold most of it, and the largest honest burst of one client (64
// stream handshakes of zandrel-load, or of two consoles, plus polls and
// probes) still fits; browsers open far fewer at once.
inline constexpr int kHttpMaxConnectionsPerPeer = 128;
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

// Threads (streams) of one test: the start's range, the client's and the
// console's choice. The refusal text names it: "threads must be between 1
// and 64".
inline constexpr std::int64_t kMaxThreads = 64;
// Open streams in the whole process, refused beyond with 503 before the
// upgrade: two consoles of 64 threads fit; each stream holds about 4
// descriptors and 240 KB, so this stays within half the usual 1024
// descriptors and about 30 MB.
inline constexpr std::int64_t kMaxOpenStreams = 128;
// Timeline events kept from the start of a session: its first outages stay
// readable however long it runs. The console (TIMELINE_HEAD) relies on it.
inline constexpr std::size_t kTimelineHead = 64;
// Latest timeline events kept after the head; older ones between the two
// are dropped and counted. With the head, a status reply carries at most
// 512 events (about 50 KB), however long a link flaps.
inline constexpr std::size_t kTimelineTail = 448;
// Points of a session's per-interval series: 30 minutes at one a second;
// beyond it adjacent points merge and the interval doubles. About 32 bytes
// a point, so at most about 60 KB per session, in memory and in an answer.
inline constexpr std::size_t kSeriesPoints = 1800;
// Finished sessions whose series and final status stay readable besides the
// current one (lost on restart): with the bounded timeline, about 110 KB each.
inline constexpr std::size_t kFinishedSessionsKept = 4;

// --- probes and the echo socket -------------------------------------------------------

// Echo sockets open at once in the whole process, refused beyond with 503
// before the upgrade: a prober needs one; they are small, but each is a
// descriptor and a task.
inline constexpr std::int64_t kEchoMaxSockets = 8;
// Of those, what one peer (as for HTTP connections) keeps when others want
// one: while every place is held, a newcomer whose peer holds fewer than
// this takes the place of the oldest socket of the peer holding the most.
// A prober needs one; a second covers a prober restarting while its old
// socket lingers. So four devices at least always find a place.
inline constexpr std::int64_t kEchoSocketsPerPeer = 2;
// Payload bytes of the largest message an echo socket sends back; a larger
// one ends the socket with close 1009. A latency probe needs a few bytes.
inline constexpr std::size_t kEchoMaxMessage = 1024;
// An echo socket with nothing to read for this long, or whose reply makes
// no progress for this long, is closed.
inline constexpr auto kEchoIdleTime = 30s;
// After its close frame, how long an echo socket reads on, so that its
// close reaches the peer before the connection ends.
inline constexpr auto kEchoCloseLinger = 1s;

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
// How much lower than the server's own the stream threads' scheduling
// priority is (a nice increment, per thread): on a router's one core the
// control thread (requests, echoes, the monitor) and the kernel's packet
// processing then run ahead of the bulk streams instead of taking turns
// with them.
inline constexpr int kStreamThreadNiceIncrement = 10;

}  // namespace zandrel::limits
