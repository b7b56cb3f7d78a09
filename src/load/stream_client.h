// One stream of the client: connects, upgrades, then counts and checks the
// download frames while an upload pump writes masked 256 KiB messages on the
// same connection. The reading runs on one one-thread io_context and the
// pump, through a duplicate of the socket's descriptor, on another: each
// direction gets a thread of its own, so that neither waits for the other's
// turn and the split between them is the link's, not the client's. Each
// socket object is touched only by its own context's thread; other threads
// see the stream only through StreamStats (atomics) and closeStream().
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asio/wakeup.h"

namespace zandrel::load {

// Counters of one stream, written by its tasks, read by anyone.
struct StreamStats {
  enum Phase { connecting = 0, open = 1, ended = 2 };

  StreamStats() = default;
  StreamStats(const StreamStats&) = delete;
  StreamStats& operator=(const StreamStats&) = delete;
  ~StreamStats();

  std::atomic<std::uint64_t> download_bytes{0};
  std::atomic<std::uint64_t> download_messages{0};
  std::atomic<std::uint64_t> upload_bytes{0};     // payload handed to the kernel
  std::atomic<std::uint64_t> upload_messages{0};  // whole messages handed to the kernel
  std::atomic<std::uint64_t> upload_wire{0};      // the same in frame bytes, headers included
  std::atomic<int> phase{connecting};
  std::atomic<bool> pumping{false};  // the upload pump is between messages or writing one
  std::atomic<bool> upgraded{false};  // the upgrade succeeded
  // The stream ended, as expected, in the middle of a download message: the
  // one under way at the stop, which the server may cut after its grace.
  std::atomic<bool> cut_at_end{false};

  // Upload payload that the server's TCP has acknowledged: what was handed
  // to the kernel less what it still holds, headers taken out. Never
  // decreases; it may lag by one write while a write completes. Stays at
  // its last value once the probe is closed. Safe from any thread.
  std::uint64_t uploadAcked();
  // The kernel's smoothed RTT estimate of the connection (TCP_INFO's
  // tcpi_rtt) in ms, while the probe is open: the upload's queue as this
  // end sees it. Safe from any thread.
  std::optional<double> tcpRttMs();
  // Hands over a descriptor of the stream's socket for uploadAcked and
  // tcpRttMs.
  void setProbe(int fd);
  // Takes the last reading and closes the descriptor.
  void closeProbe();

  // Why the stream was refused or ended early; empty while all is well.
  std::string problem() const {
    std::lock_guard<std::mutex> lock(mu_);
    return problem_;
  }
  void setProblem(std::string p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (problem_.empty()) problem_ = std::move(p);
  }

 private:
  void readProbeLocked();

  mutable std::mutex mu_;
  std::string problem_;      // guarded by mu_
  int probe_ = -1;           // guarded by mu_
  std::uint64_t acked_ = 0;  // guarded by mu_
};

// The upload payload within the first `wire` bytes of a stream of upload
// frames (each a 14-byte header and kUploadMessage bytes).
std::uint64_t uploadPayloadOf(std::uint64_t wire);

// Shared by all streams of a run; set by the controlling thread.
struct RunFlags {
  std::atomic<bool> stop_upload{false};  // pumps finish the message under way and stop
  std::atomic<bool> finishing{false};    // the end of the streams is expected from now on,
                                         // in the middle of a message too
  // Told from the streams' threads whenever a stream ends or its upload
  // pump stops; may be null. Set before the streams start.
  std::shared_ptr<Wakeup> changes;
};

struct StreamPlan {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host_port;  // the Host header
  std::string target;     // "/api/test/stream?id=..."
  bool upload = true;
  std::string congestion;  // TCP_CONGESTION for the socket; empty: the system's
  bool copy_download = false;  // read download payload into the buffer instead of dropping it
};

class StreamClient;

// Starts the stream's reading on `reading` and its upload pump on
// `writing`; each must run on one thread (they may be the same).
std::shared_ptr<StreamClient> launchStream(boost::asio::io_context& reading, boost::asio::io_context& writing,
                                           StreamPlan plan,
                                           std::shared_ptr<StreamStats> stats,
                                           std::shared_ptr<const RunFlags> flags);

// Closes the stream's connection from any thread; its tasks then end.
void closeStream(const std::shared_ptr<StreamClient>& s);

}  // namespace zandrel::load
