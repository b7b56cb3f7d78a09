// The host's own readings of its streams' TCP state, from the kernel's
// TCP_INFO: the round-trip times and the counters the limit verdict is
// made from (limit_share.h). Each stream publishes its readings into a cell
// on its own strand, where its socket is known to be open; the monitor asks
// for fresh ones on each tick, aggregates the RTT figures and tallies the
// counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "duplex/limit_share.h"

namespace zandrel::duplex {

// Microseconds as TCP_INFO gives them; 0 where the kernel has no estimate.
struct TcpRtt {
  std::uint32_t rtt_us = 0;      // smoothed RTT of what this host sends
  std::uint32_t rcv_rtt_us = 0;  // the receiver's estimate, for what the peer sends
  std::uint32_t min_rtt_us = 0;  // the smallest RTT seen on the connection
};

// getsockopt(TCP_INFO) of an open TCP socket; all 0 when it fails or the
// kernel gives no such field. The descriptor must stay open for the call.
TcpRtt readTcpRtt(int fd);

// One reading of a stream: its RTT figures and its counters, made at at_ns
// (monotonic nanoseconds of the manager's clock; 0 for no reading).
struct TcpReading {
  TcpRtt rtt;
  TcpCounters counters;
  std::int64_t at_ns = 0;
};

// One getsockopt(TCP_INFO) of an open TCP socket for the RTT figures and
// the counters; for a receiving stream also its unread bytes (SIOCINQ).
// Fields the kernel does not give stay 0; at_ns is left 0.
TcpReading readTcp(int fd, bool receiving);

// One stream's latest reading. publish() and read() from any thread.
class ReadingCell {
 public:
  void publish(const TcpRtt& r) EXCLUDES(mu_);  // the RTT figures alone
  void publishReading(const TcpReading& r) EXCLUDES(mu_);
  TcpRtt read() const EXCLUDES(mu_);
  TcpReading reading() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;  // guards last_
  TcpReading last_ GUARDED_BY(mu_);
};

// What the monitor reads of one stream: the figures now, and the reading
// before this one (at_ns 0 when there was none) and this one, for the
// counters' growth between the two.
struct StreamReadings {
  bool download = false;
  bool upload = false;
  TcpRtt rtt;
  TcpReading before;
  TcpReading after;
};

// The session's figures in ms, one decimal; empty when no stream gives one.
struct RttFigures {
  std::optional<double> download_ms;  // median tcpi_rtt of the downloading streams
  std::optional<double> upload_ms;    // median tcpi_rcv_rtt of the uploading streams
  std::optional<double> idle_ms;      // smallest tcpi_min_rtt of all streams
};

RttFigures aggregateRtt(const std::vector<StreamReadings>& streams);

// The open streams of every session, each with its cell and a way to ask
// it for a fresh reading. Has its own mutex, never held while calling out;
// safe from any thread.
class ReadingBoard {
 public:
  // Asks the stream to publish anew, later, on its own strand. Must not
  // block; it is called outside every lock.
  using Refresh = std::function<void()>;

  class Enrollment;

  // The stream takes part until the enrollment goes.
  Enrollment enroll(std::string session_id, bool download, bool upload,
                    std::shared_ptr<ReadingCell> cell, Refresh refresh) EXCLUDES(mu_);

  // The figures the session's streams hold now, each with the reading the
  // previous call saw; asks each for fresh ones (seen by the next call).
  std::vector<StreamReadings> collect(std::string_view session_id) EXCLUDES(mu_);

  std::size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::string session_id;
    bool download = false, upload = false;
    std::shared_ptr<ReadingCell> cell;
    Refresh refresh;
    TcpReading seen;  // what the last collect() handed out
  };
  void remove(std::uint64_t key) EXCLUDES(mu_);

  mutable Mutex mu_;  // guards the fields below
  std::uint64_t next_key_ GUARDED_BY(mu_) = 1;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// Removes its stream from the board when it goes. The board must outlive it.
class ReadingBoard::Enrollment {
 public:
  Enrollment() = default;
  Enrollment(Enrollment&& o) noexcept : board_(o.board_), key_(o.key_) { o.board_ = nullptr; }
  Enrollment& operator=(Enrollment&& o) noexcept;
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;
  ~Enrollment() { reset(); }
  void reset();

 private:
  friend class ReadingBoard;
  Enrollment(ReadingBoard* board, std::uint64_t key) : board_(board), key_(key) {}
  ReadingBoard* board_ = nullptr;
  std::uint64_t key_ = 0;
};

}  // namespace zandrel::duplex
