// Waiting on OneShotSignals from an Asio coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/signal.h"

namespace zandrel {

// Completes when any of the given signals has fired (at once if one has).
// Runs on the calling coroutine's executor; cancelling that coroutine's
// operation (e.g. the socket closing) does not apply here: the caller waits
// only on signals.
boost::asio::awaitable<void> waitSignal(SignalPtr a, SignalPtr b = nullptr);

}  // namespace zandrel
