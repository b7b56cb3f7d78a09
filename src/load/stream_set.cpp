/*
 * Keeps each stream's counters apart from its client handle: launch() adds one of each, and the
 * counters stay after dropClients(), so totals and phases can still be read then.
 */
#include "load/stream_set.h"

#include <algorithm>

namespace zandrel::load {

StreamSet::StreamSet(std::shared_ptr<Wakeup> changes) : flags_(std::make_shared<RunFlags>()) {
  flags_->changes = std::move(changes);
}

void StreamSet::launch(boost::asio::io_context& reading, boost::asio::io_context& writing, StreamPlan plan) {
  stats_.push_back(std::make_shared<StreamStats>());
  clients_.push_back(launchStream(reading, writing, std::move(plan), stats_.back(), flags_));
}

Totals StreamSet::totals() const {
  Totals t;
  for (const auto& s : stats_) {
    t.download_bytes += s->download_bytes.load(std::memory_order_relaxed);
    t.download_messages += s->download_messages.load(std::memory_order_relaxed);
    t.upload_bytes += s->upload_bytes.load(std::memory_order_relaxed);
    t.upload_messages += s->upload_messages.load(std::memory_order_relaxed);
    // Takes the stream's lock and may ask the kernel, unlike the plain loads above; the sums are
    // therefore no snapshot of a single instant.
    t.upload_acked += s->uploadAcked();
  }
  return t;
}

std::size_t StreamSet::countPhase(int phase) const {
  return static_cast<std::size_t>(std::count_if(stats_.begin(), stats_.end(), [phase](const auto& s) {
    // Pairs with the release store of the phase, so a caller that sees ended also sees the figures
    // the stream's reading task stored before it.
    return s->phase.load(std::memory_order_acquire) == phase;
  }));
}

bool StreamSet::anyPumping() const {
  return std::any_of(stats_.begin(), stats_.end(),
                     [](const auto& s) { return s->pumping.load(std::memory_order_acquire); });
}

void StreamSet::closeAll() {
  // Must come before the closes, which are only posted to other threads: a stream that ends
  // meanwhile would otherwise record a "cut" problem.
  expectEnd();
  for (auto& c : clients_) closeStream(c);
}

}  // namespace zandrel::load
