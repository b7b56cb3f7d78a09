/*
 * Runs each callback outside the lock, on the firing thread or, for late subscribers, on their
 * own.
 */
#include "common/signal.h"

#include <algorithm>

namespace zandrel {

std::shared_ptr<OneShotSignal> OneShotSignal::fired() {
  auto s = make();
  s->fire();
  return s;
}

void OneShotSignal::fire() {
  std::vector<std::pair<std::uint64_t, Callback>> run;
  {
    MutexLock lock(mu_);
    // Flag and list change under one lock, so a concurrent subscribe() either lands in the swapped
    // list or sees the signal fired.
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    run.swap(callbacks_);
  }
  for (auto& [ticket, cb] : run) cb();
}

std::uint64_t OneShotSignal::subscribe(Callback cb) {
  {
    MutexLock lock(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      std::uint64_t ticket = next_ticket_++;
      callbacks_.emplace_back(ticket, std::move(cb));
      return ticket;
    }
  }
  cb();
  // Tickets start at 1, so unsubscribing 0 removes nothing.
  return 0;
}

void OneShotSignal::unsubscribe(std::uint64_t ticket) {
  MutexLock lock(mu_);
  callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                  [ticket](const auto& p) { return p.first == ticket; }),
                   callbacks_.end());
}

}  // namespace zandrel
