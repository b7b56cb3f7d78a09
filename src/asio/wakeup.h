// Tells a coroutine that waits for some state to change to look at it
// again, from any thread. The state itself lives elsewhere (atomics, or
// fields of the waiter's own executor); a Wakeup only carries the "look
// again", so a wait is always a loop: test the state, then wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace zandrel {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // Waiters run on `ex`, which must run on one thread.
  static std::shared_ptr<Wakeup> make(boost::asio::any_io_executor ex);
  explicit Wakeup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Safe from any thread: every wait under way ends soon after. A change
  // made before notify() is seen by the waiter's next test of its state.
  void notify();
  // On the executor: returns after a notify() made once this wait began,
  // or at `deadline`, whichever comes first.
  boost::asio::awaitable<void> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void wakeAll();  // on the executor

  const boost::asio::any_io_executor ex_;
  std::vector<boost::asio::steady_timer*> waiting_;  // on the executor only
};

// Waits until done() holds, looking again at every notify() of `wake`;
// false when `limit` passed first.
template <class Pred>
boost::asio::awaitable<bool> waitFor(Wakeup& wake, Pred done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await wake.waitUntil(deadline);
  }
  co_return true;
}

}  // namespace zandrel
