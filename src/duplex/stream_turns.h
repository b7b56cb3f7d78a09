// The turns a stream's two directions take on its connection's strand.
//
// A stream's download writes and its upload reader run on one strand, and
// the streams of a stream thread share that thread. Each gives the strand up
// after a turn's bytes, so that neither direction, and no stream, starves
// the others where the host's CPU is the limit. On a stream that moves
// payload both ways the turns also balance the two directions' bytes: a
// byte sent costs the CPU more than a byte received where the device
// copies what it sends (about twice on a router's NIC without scatter-gather),
// and equal turns gave download a third of the bytes there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zandrel::duplex {

// The most a stream's reading or writing does on its strand before it lets
// the other direction, and other streams, have a turn.
inline constexpr std::size_t kTurnBytes = 262144;

// The turns of a stream that moves payload both ways, from the bytes each
// direction has moved since the upgrade. The direction that trails gets a
// turn of kTurnBytes and what it trails by, up to 4x kTurnBytes; the reader,
// when it leads, a turn shorter by what it leads, down to a quarter of
// kTurnBytes; a write that leads keeps kTurnBytes. Where the host's CPU is
// the limit the two directions then move the same bytes: on a router's one
// core the kernel's packet work for upload takes most of the CPU, and only
// shorter reads (a window that closes sooner) leave the download its share.
// A write's turn is never shortened: where download leads, the upload is
// held by the peer or the link, not by the turns, and shorter writes took
// download to 69 % of a full-duplex total on a veth pair whose copying
// client was the limit, against 58 % with equal turns. Where a link limits
// one way, that direction waits on its socket within its turn, and the
// other is not held back: a short turn gives the strand up sooner and never
// waits. kTurnBytes whatever the bytes when the process's variable asks for
// even turns.
std::size_t writeTurnBytes(std::uint64_t written, std::uint64_t read);
std::size_t readTurnBytes(std::uint64_t read, std::uint64_t written);

// The variable that sets the turns for every stream, for benchmarks:
// "even" (every turn kTurnBytes) or "balanced"; unset or empty: balanced.
inline constexpr const char* kTurnsVariable = "ZANDREL_TURNS";

// Empty when the process's variable is good, else why not. The variable is
// read once, on the first call of this or of the turn functions.
std::string checkTurnsVariable();

// Gives the strand up for a turn: resumes after what was queued on it (and
// on its io_context) before.
boost::asio::awaitable<void> yieldTurn();

}  // namespace zandrel::duplex
