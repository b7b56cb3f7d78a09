// The session's monitor task: ticks every Manager::tickPeriod() on a strand
// of its own and hands each tick to Manager::monitorTick until the session's
// end signal fires. Ticks that fall due while one is handled are dropped,
// never queued.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "common/signal.h"
#include "duplex/manager.h"

namespace zandrel::duplex {

// Spawns the monitor on a new strand of ex and returns at once. m must stay
// alive until the task has ended, that is until ex has run it past the firing
// of done.
void launchMonitor(boost::asio::any_io_executor ex, Manager& m, SignalPtr done);

// A launcher for Manager::setMonitorLauncher that runs each session's
// monitor on ex.
Manager::MonitorLauncher monitorLauncher(boost::asio::any_io_executor ex, Manager& m);

// When the tick after the one due at `due` falls due, seen at `now`: the next
// point of the grid due + k * period, or, when that has passed, the latest
// passed point, so that one late tick runs at once and the others are dropped.
std::chrono::steady_clock::time_point nextTickDue(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::duration period,
                                                  std::chrono::steady_clock::time_point now);

}  // namespace zandrel::duplex
