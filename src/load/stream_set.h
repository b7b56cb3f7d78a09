// The streams of one run as the controlling thread sees them: their
// figures (atomics written by the streams' threads), the handles to close
// them, and the flags they all share.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "load/report.h"
#include "load/stream_client.h"

namespace zandrel::load {

class StreamSet {
 public:
  // `changes` is told whenever a stream ends or its upload pump stops.
  explicit StreamSet(std::shared_ptr<Wakeup> changes);

  // Starts one more stream: its reading on `reading`, its pump on `writing`.
  void launch(boost::asio::io_context& reading, boost::asio::io_context& writing, StreamPlan plan);

  std::size_t size() const { return stats_.size(); }
  const StreamStats& at(std::size_t i) const { return *stats_[i]; }
  const std::vector<std::shared_ptr<StreamStats>>& stats() const { return stats_; }

  // Reads every stream's counters and its socket: for the lines and the
  // end, not for tight loops.
  Totals totals() const;
  std::size_t countPhase(int phase) const;
  bool allEnded() const { return countPhase(StreamStats::ended) == stats_.size(); }
  bool anyPumping() const;

  // From now on the streams' ends are expected, within a message too.
  void expectEnd() { flags_->finishing.store(true, std::memory_order_release); }
  // The pumps finish the message under way and stop.
  void stopUpload() { flags_->stop_upload.store(true, std::memory_order_release); }
  // Closes every stream from this side (their end is then expected).
  void closeAll();
  // Drops the handles; the workers whose contexts own the sockets must
  // still be running.
  void dropClients() { clients_.clear(); }

 private:
  const std::shared_ptr<RunFlags> flags_;
  std::vector<std::shared_ptr<StreamStats>> stats_;
  std::vector<std::shared_ptr<StreamClient>> clients_;
};

}  // namespace zandrel::load
