// Who held a direction of a session back: each stream's time split between
// the link, the client and the host, from two readings of its kernel TCP
// counters. Pure arithmetic: readings and the time between them in, shares
// and a verdict out; no clock and no I/O of its own.
//
// Sending (download): of the time between two readings, tcpi_busy_time is
// the part with data in flight or queued; of that, tcpi_rwnd_limited was
// held back by the peer's receive window (the client did not read fast
// enough) and tcpi_sndbuf_limited by this host's send buffer. Time not busy
// at all is a sender with nothing to send: the host did not keep up. The
// rest of the busy time was spent under congestion control, waiting for
// ACKs. It belongs to the link only as far as the link was carrying: the
// stream's rate over its busy time against the kernel's latest delivery
// rate (what the path carried while data was moving). A stream that moved
// a fraction of that rate spent the rest of the time stalled at one end, on
// a CPU: a receiver starved of CPU drops and acknowledges late, which looks
// like congestion but is no queue on the path.
//
// Receiving (upload): the host is the limit when what it has not read yet
// is more than the room it offers (its advertised window). Otherwise, when
// the sender had been silent at either reading for longer than the receive
// RTT (a sender with a window in flight is never silent that long), it was
// not sending: a CPU at one end. Losses or a queue on the path (out-of-order
// arrivals, or a receive RTT at least twice the path's unloaded RTT and
// more than the timestamps' granularity above it) name the link; a path
// without either, carrying less than it could, names the client. An
// interval without any byte says nothing.
//
// Time put down to "a CPU at one end" goes to the host when the host was
// short of CPU in that round (host_cpu.h), else to the client. A peer on
// this host itself has no link at all: what would be the link's goes there
// too.
#pragma once

#include <cstdint>
#include <optional>

#include "common/api_records.h"

namespace zandrel::duplex {

// One stream's counters at one reading; cumulative ones only grow.
struct TcpCounters {
  // Sending, microseconds, cumulative (0 before Linux 4.10).
  std::uint64_t busy_us = 0;
  std::uint64_t rwnd_limited_us = 0;
  std::uint64_t sndbuf_limited_us = 0;
  // Receiving.
  std::uint64_t bytes_received = 0;  // cumulative
  std::uint32_t ooo_packets = 0;     // cumulative out-of-order arrivals
  std::uint32_t unread_bytes = 0;    // the receive queue the host has not read yet, now
  std::uint32_t rcv_wnd = 0;         // the window last advertised, now
  bool has_rcv_wnd = false;          // false on kernels that do not tell (before 6.7)
  std::uint32_t rcv_rtt_us = 0;      // the receiver's RTT estimate, now; 0 unknown
  std::uint32_t min_rtt_us = 0;      // the connection's smallest RTT; 0 unknown
  std::uint32_t last_data_recv_ms = 0;  // since the last data segment arrived, now
  // Sending, besides the timers.
  std::uint64_t bytes_acked = 0;        // cumulative
  std::uint64_t delivery_rate = 0;      // bytes/s of the latest rate sample; 0 unknown
  // The peer is this host itself (loopback, or one of its own addresses):
  // no link lies between the two ends.
  bool local_peer = false;
};

// A receive RTT at least this many times the unloaded one shows a queue...
inline constexpr double kQueuedRttFactor = 2.0;
// ...when it is also this much above it: the receive RTT is measured from
// TCP timestamps, in whole milliseconds, so on a LAN whose unloaded RTT is
// a fraction of one it reads 1 ms or more with no queue at all.
inline constexpr std::uint32_t kQueuedRttMarginUs = 2000;
// A sender silent at least this long, and longer than the receive RTT, at
// either reading was not sending.
inline constexpr std::uint32_t kSilentSenderMs = 10;

// Seconds of stream time put down to each cause, for one direction of one
// session. Not synchronised.
class LimitTally {
 public:
  // One sending stream over wall_s seconds between readings `before` and
  // `after` (its first reading has no interval: do not call). host_starved:
  // the host was short of CPU over the round (host_cpu.h).
  void addSending(const TcpCounters& before, const TcpCounters& after, double wall_s,
                  bool host_starved = false);
  // One receiving stream, likewise.
  void addReceiving(const TcpCounters& before, const TcpCounters& after, double wall_s,
                    bool host_starved = false);
  // Closes one round of readings: the session's covered time grows by the
  // longest interval added since the previous call.
  void endRound();

  // Covered session time, seconds.
  double seconds() const { return seconds_; }

  // Shares of the stream time (0..1), and the verdict: the cause with the
  // largest share, or "unknown" when the time no cause could be given is
  // larger still. Empty while the covered time is below min_seconds.
  std::optional<records::LimitShares> shares(double min_seconds = 2.0) const;

 private:
  double link_ = 0, client_ = 0, host_ = 0, unknown_ = 0;
  double seconds_ = 0;
  double round_ = 0;  // longest interval of the round under way
};

}  // namespace zandrel::duplex
