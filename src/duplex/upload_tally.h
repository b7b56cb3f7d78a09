// What the host has read of a stream's upload, told back to a client that
// asks for it (the stream query's `counts=1`): a text message of decimal
// digits, the upload payload bytes read on the stream in all, after every
// kCountStep bytes or kCountPeriod, whichever comes first, and never twice
// the same. A browser's socket does not always hold its sender back (its
// send queue can drain into a library queue with no end), so the console
// sends no further than a window beyond these counts.
//
// Not thread-safe: it lives on its stream's strand, shared by the reader
// (which adds) and the stream's reporter (which waits and tells).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zandrel::duplex {

class UploadTally {
 public:
  static constexpr std::uint64_t kCountStep = 2 * 1024 * 1024;
  static constexpr auto kCountPeriod = std::chrono::milliseconds(100);

  explicit UploadTally(boost::asio::any_io_executor ex) : timer_(ex) {}

  // Upload payload read; wakes the reporter once a step is due.
  void add(std::uint64_t n);
  // Waits until a step is due, kCountPeriod has passed or wake() is called.
  boost::asio::awaitable<void> wait();
  // Waits kCountPeriod or until wake(), due or not (after a count that could
  // not be told).
  boost::asio::awaitable<void> rest();
  // The count to tell now, if it is new; marks it told.
  std::optional<std::uint64_t> take();
  // Something was read since the last count told.
  bool fresh() const { return read_ != told_; }
  void wake() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  std::uint64_t read_ = 0;
  std::uint64_t told_ = 0;
};

}  // namespace zandrel::duplex
