/*
 * Keeps two running totals, read and told, and one timer whose cancellation wakes a pending wait.
 */
#include "duplex/upload_tally.h"

#include "asio/tuple_token.h"

namespace zandrel::duplex {

void UploadTally::add(std::uint64_t n) {
  // Only the add that crosses the step cancels: with 1.5 MiB untold, 1 MiB more wakes, the next
  // does not.
  const bool was_due = read_ - told_ >= kCountStep;
  read_ += n;
  if (!was_due && read_ - told_ >= kCountStep) timer_.cancel();
}

boost::asio::awaitable<void> UploadTally::wait() {
  if (read_ - told_ >= kCountStep) co_return;
  timer_.expires_after(kCountPeriod);
  co_await timer_.async_wait(kTuple);
}

boost::asio::awaitable<void> UploadTally::rest() {
  timer_.expires_after(kCountPeriod);
  co_await timer_.async_wait(kTuple);
}

std::optional<std::uint64_t> UploadTally::take() {
  if (read_ == told_) return std::nullopt;
  told_ = read_;
  return told_;
}

}  // namespace zandrel::duplex
