#include "asio/wakeup.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace zandrel {

namespace asio = boost::asio;

std::shared_ptr<Wakeup> Wakeup::make(asio::any_io_executor ex) { return std::make_shared<Wakeup>(std::move(ex)); }

void Wakeup::notify() { asio::post(ex_, std::bind(&Wakeup::wakeAll, shared_from_this())); }

void Wakeup::wakeAll() {
  for (asio::steady_timer* t : waiting_) t->cancel();
}

namespace {

// Keeps a waiting timer listed for as long as the wait lasts, also when the
// waiting coroutine is destroyed while it waits.
struct Listed {
  std::vector<asio::steady_timer*>& list;
  asio::steady_timer* timer;
  Listed(std::vector<asio::steady_timer*>& l, asio::steady_timer* t) : list(l), timer(t) { list.push_back(t); }
  ~Listed() { list.erase(std::find(list.begin(), list.end(), timer)); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
};

}  // namespace

asio::awaitable<void> Wakeup::waitUntil(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(ex_, deadline);
  Listed listed(waiting_, &timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zandrel
