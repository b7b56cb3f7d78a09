#include "asio/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace zandrel {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for the flag; records what waitFor said.
boost::asio::awaitable<void> waitForFlag(std::shared_ptr<Wakeup> wake, const std::atomic<bool>* flag,
                                         std::chrono::steady_clock::duration limit, std::atomic<int>* seen) {
  const bool got = co_await waitFor(*wake, [flag] { return flag->load(); }, limit);
  seen->fetch_add(got ? 1 : 100);
}

// Waiters with deadlines far off all end at a change told from another
// thread; one alone is not enough (several waits on one shared timer would
// cancel each other's deadlines).
TEST(Wakeup, AChangeToldFromAnotherThreadEndsEveryWait) {
  boost::asio::io_context ioc(1);
  auto wake = Wakeup::make(ioc.get_executor());
  std::atomic<bool> flag{false};
  std::atomic<int> seen{0};
  for (auto limit : {60s, 90s, 120s})
    boost::asio::co_spawn(ioc, waitForFlag(wake, &flag, limit, &seen), boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] { ioc.run(); });
  std::this_thread::sleep_for(50ms);
  flag.store(true);
  wake->notify();
  runner.join();  // returns once every waiter has finished
  EXPECT_EQ(seen.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A notify without the change wakes the waiter, which waits on; with no
// change at all it gives up at its limit.
TEST(Wakeup, WithoutTheChangeTheWaitEndsAtItsLimit) {
  boost::asio::io_context ioc(1);
  auto wake = Wakeup::make(ioc.get_executor());
  std::atomic<bool> flag{false};
  std::atomic<int> seen{0};
  boost::asio::co_spawn(ioc, waitForFlag(wake, &flag, 200ms, &seen), boost::asio::detached);
  wake->notify();
  ioc.run();
  EXPECT_EQ(seen.load(), 100);
}

}  // namespace
}  // namespace zandrel
