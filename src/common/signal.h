// A one-shot signal: fired once, it stays fired. Any thread may fire it or
// test it without waiting; waiters subscribe a callback that runs exactly
// once, when the signal fires (or at once, if it already has).
//
// Coroutines wait on it through waitSignal() in asio/signal_wait.h, which
// keeps Asio out of this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace zandrel {

class OneShotSignal {
 public:
  using Callback = std::function<void()>;

  // A fresh, unfired signal.
  static std::shared_ptr<OneShotSignal> make() { return std::make_shared<OneShotSignal>(); }
  // A signal that has fired already.
  static std::shared_ptr<OneShotSignal> fired();

  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Never blocks on anything but the signal's own short lock. Callbacks run on
  // the firing thread after that lock is released; they must not block.
  // Only the first call has an effect.
  void fire() EXCLUDES(mu_);

  // Lock-free test; safe from any thread.
  bool isFired() const { return fired_.load(std::memory_order_acquire); }

  // Runs cb once when the signal fires; at once (on this thread) if it has
  // fired already. Returns a ticket for unsubscribe().
  std::uint64_t subscribe(Callback cb) EXCLUDES(mu_);
  // Drops a callback that has not run yet. Harmless after it ran.
  void unsubscribe(std::uint64_t ticket) EXCLUDES(mu_);

 private:
  std::atomic<bool> fired_{false};
  Mutex mu_;
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
  std::vector<std::pair<std::uint64_t, Callback>> callbacks_ GUARDED_BY(mu_);
};

using SignalPtr = std::shared_ptr<OneShotSignal>;

}  // namespace zandrel
