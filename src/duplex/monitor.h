// The session's monitor task: ticks every Manager::tickPeriod() on a strand
// of its own and hands each tick to Manager::monitorTick until the session's
// end signal fires. Ticks that fall due while one is handled are dropped,
// never queued.
#pragma once

#include <boost/asio/any_io_executor.hpp>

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

}  // namespace zandrel::duplex
