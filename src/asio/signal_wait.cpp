/*
 * Turns a signal's firing into a timer cancellation that wakes a suspended coroutine. waitSignal()
 * subscribes one timer that never expires to each signal, sleeps on it until a signal reads as
 * fired, then drops its subscriptions.
 */
#include "asio/signal_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zandrel {

namespace asio = boost::asio;

std::uint64_t cancelOnFire(OneShotSignal& signal, std::weak_ptr<asio::steady_timer> timer) {
  return signal.subscribe([weak = std::move(timer)] {
    auto t = weak.lock();
    if (!t) return;
    // The posted handler locks again, since the timer may be gone by the time it runs.
    asio::post(t->get_executor(), [weak] {
      if (auto alive = weak.lock()) alive->cancel();
    });
  });
}

asio::awaitable<void> waitSignal(SignalPtr a, SignalPtr b) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  std::uint64_t ta = 0, tb = 0;
  // Subscribing may run the callback at once; the post keeps it safe.
  ta = cancelOnFire(*a, weak);
  if (b) tb = cancelOnFire(*b, weak);
  // isFired() decides, not the wake-up itself.
  while (!a->isFired() && !(b && b->isFired())) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  a->unsubscribe(ta);
  if (b) b->unsubscribe(tb);
}

}  // namespace zandrel
