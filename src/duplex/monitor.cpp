/*
 * Runs a coroutine that sleeps on a timer, calls monitorTick and works out the next due time,
 * until the signal fires. The launcher only wraps launchMonitor, which spawns that coroutine on a
 * strand made for it.
 */
#include "duplex/monitor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "asio/signal_wait.h"
#include "asio/task_failure.h"

namespace zandrel::duplex {

namespace asio = boost::asio;
using SteadyClock = asio::steady_timer::clock_type;

namespace {

// Must run on a strand: the posted cancel then cannot slip in between the
// fired-check and the start of the wait.
asio::awaitable<void> runMonitor(Manager* m, SignalPtr done) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The ticket is handed back after the loop, so the subscription does not outlast the task when
  // it ends normally.
  const std::uint64_t ticket = cancelOnFire(*done, weak);

  const auto period = std::chrono::duration_cast<SteadyClock::duration>(m->tickPeriod());
  auto due = SteadyClock::now() + period;
  while (!done->isFired()) {
    timer->expires_at(due);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait's error is dropped, so expiry and cancel look alike here; the signal tells them
    // apart and keeps a cancelled wait from ticking once more.
    if (done->isFired()) break;
    m->monitorTick(m->clock().now());
    due = nextTickDue(due, period, SteadyClock::now());
  }
  done->unsubscribe(ticket);
}

}  // namespace

SteadyClock::time_point nextTickDue(SteadyClock::time_point due, SteadyClock::duration period,
                                    SteadyClock::time_point now) {
  due += period;
  // The integer division drops the part period: with due 10 s, period 1 s and now 13.5 s, due
  // becomes 11 s, then 13 s, which has passed and so runs at once.
  if (due < now) due += (now - due) / period * period;
  return due;
}

void launchMonitor(asio::any_io_executor ex, Manager& m, SignalPtr done) {
  asio::co_spawn(asio::make_strand(ex), runMonitor(&m, std::move(done)), ReportFailure{"monitor"});
}

Manager::MonitorLauncher monitorLauncher(asio::any_io_executor ex, Manager& m) {
  return [ex, &m](SignalPtr done) { launchMonitor(ex, m, std::move(done)); };
}

}  // namespace zandrel::duplex
