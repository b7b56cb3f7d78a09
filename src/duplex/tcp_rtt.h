// The host's own view of its streams' round-trip times, from the kernel's
// TCP_INFO: each stream publishes its figures into a cell on its own
// strand, where its socket is known to be open; the monitor asks for fresh
// figures on each tick and aggregates what the cells hold.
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

// One stream's latest figures. publish() from one thread at a time,
// read() from any.
class RttCell {
 public:
  void publish(const TcpRtt& r);
  TcpRtt read() const;

 private:
  std::atomic<std::uint32_t> rtt_us_{0}, rcv_rtt_us_{0}, min_rtt_us_{0};
};

// What the monitor reads of one stream.
struct StreamRtt {
  bool download = false;
  bool upload = false;
  TcpRtt rtt;
};

// The session's figures in ms, one decimal; empty when no stream gives one.
struct RttFigures {
  std::optional<double> download_ms;  // median tcpi_rtt of the downloading streams
  std::optional<double> upload_ms;    // median tcpi_rcv_rtt of the uploading streams
  std::optional<double> idle_ms;      // smallest tcpi_min_rtt of all streams
};

RttFigures aggregateRtt(const std::vector<StreamRtt>& streams);

// The open streams of every session, each with its cell and a way to ask
// it for fresh figures. Has its own mutex, never held while calling out;
// safe from any thread.
class RttBoard {
 public:
  // Asks the stream to publish anew, later, on its own strand. Must not
  // block; it is called outside every lock.
  using Refresh = std::function<void()>;

  class Enrollment;

  // The stream takes part until the enrollment goes.
  Enrollment enroll(std::string session_id, bool download, bool upload,
                    std::shared_ptr<RttCell> cell, Refresh refresh) EXCLUDES(mu_);

  // The figures the session's streams hold now; asks each for fresh ones
  // (seen by the next call).
  std::vector<StreamRtt> collect(std::string_view session_id) EXCLUDES(mu_);

  std::size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::string session_id;
    bool download = false, upload = false;
    std::shared_ptr<RttCell> cell;
    Refresh refresh;
  };
  void remove(std::uint64_t key) EXCLUDES(mu_);

  mutable Mutex mu_;  // guards the fields below
  std::uint64_t next_key_ GUARDED_BY(mu_) = 1;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// Removes its stream from the board when it goes. The board must outlive it.
class RttBoard::Enrollment {
 public:
  Enrollment() = default;
  Enrollment(Enrollment&& o) noexcept : board_(o.board_), key_(o.key_) { o.board_ = nullptr; }
  Enrollment& operator=(Enrollment&& o) noexcept;
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;
  ~Enrollment() { reset(); }
  void reset();

 private:
  friend class RttBoard;
  Enrollment(RttBoard* board, std::uint64_t key) : board_(board), key_(key) {}
  RttBoard* board_ = nullptr;
  std::uint64_t key_ = 0;
};

}  // namespace zandrel::duplex
