/*
 * Tests a signal that fires once, first through plain callbacks on one thread, then through
 * coroutines woken from another thread.
 */
#include "common/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "asio/signal_wait.h"

namespace zandrel {
namespace {

TEST(OneShotSignal, FiresOnceAndRunsEachCallbackOnce) {
  auto s = OneShotSignal::make();
  int a = 0, b = 0;
  s->subscribe([&] { ++a; });
  auto ticket = s->subscribe([&] { ++b; });
  // Dropping the subscription before the signal fires must keep b at 0.
  s->unsubscribe(ticket);
  EXPECT_FALSE(s->isFired());
  s->fire();
  s->fire();
  EXPECT_TRUE(s->isFired());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  s->subscribe([&] { ++late; });  // after firing: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(OneShotSignal::fired()->isFired());
}

// The signals are taken by value so that the coroutine frame keeps its own copies across the
// suspension; done is a raw pointer and must outlive the coroutine.
boost::asio::awaitable<void> waiter(SignalPtr a, SignalPtr b, std::atomic<int>* done) {
  co_await waitSignal(a, b);
  ++*done;
}

TEST(OneShotSignal, ManyCoroutinesWakeWhenFiredFromAnotherThread) {
  boost::asio::io_context ioc;
  auto a = OneShotSignal::make();
  auto b = OneShotSignal::make();
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc), waiter(a, b, &done), boost::asio::detached);
  }
  // An already fired signal ends the wait at once.
  boost::asio::co_spawn(boost::asio::make_strand(ioc), waiter(OneShotSignal::fired(), nullptr, &done),
                        boost::asio::detached);
  std::thread runner([&] { ioc.run(); });
  // Firing races with the start of the waiters, so some may find b already fired; all must finish
  // either way. Signal a never fires.
  std::thread firer([&] { b->fire(); });
  firer.join();
  runner.join();  // run() returns only once every waiter has finished
  // Twenty waiters from the loop and the one given an already fired signal.
  EXPECT_EQ(done.load(), 21);
}

}  // namespace
}  // namespace zandrel
