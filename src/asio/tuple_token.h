// The completion token of the tree's coroutines: an operation's outcome
// comes back as a tuple, error code first, so that expected endings (a
// peer gone, a timer cancelled) are values to look at, not exceptions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zandrel {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zandrel
