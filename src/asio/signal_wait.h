// Waiting on OneShotSignals from an Asio coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

#include "common/signal.h"

namespace zandrel {

// Completes when any of the given signals has fired (at once if one has).
// Runs on the calling coroutine's executor; cancelling that coroutine's
// operation (e.g. the socket closing) does not apply here: the caller waits
// only on signals.
boost::asio::awaitable<void> waitSignal(SignalPtr a, SignalPtr b = nullptr);

// When the signal fires, cancels the timer (if it still exists) through a
// post to the timer's own executor, so the timer is only touched there.
// Returns the subscription's ticket for OneShotSignal::unsubscribe.
std::uint64_t cancelOnFire(OneShotSignal& signal, std::weak_ptr<boost::asio::steady_timer> timer);

}  // namespace zandrel
