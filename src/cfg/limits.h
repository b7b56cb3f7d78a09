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

// --- stream sockets ----------------------------------------------------------------



}  // namespace zandrel::limits
