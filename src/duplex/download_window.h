// A download that waits for the peer's word. A client that asks for it (the
// stream query's `window`, in bytes) tells the host, in a text message of
// decimal digits, how many download payload bytes it has received on the
// stream in all; the host then keeps at most the window's bytes of messages
// on their way. Browsers need it: Firefox takes every byte the socket holds
// with no back-pressure of its own, and WebKitGTK's reader runs until the
// socket is empty, so a host that always has more to send starves the
// page's requests and the other direction. Streams that ask for no window
// are sent to as fast as TCP takes the bytes.
//
// Not thread-safe: it lives on its stream's strand, shared by the reader
// (which hears the counts) and the download loop (which waits for room).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zandrel::duplex {

// The window a query value asks for: decimal bytes, at least one message
// and at most kMaxDownloadWindow (a larger one is cut to it); none for an
// empty, malformed or smaller value.
std::optional<std::uint64_t> parseDownloadWindow(std::string_view value);

inline constexpr std::uint64_t kMaxDownloadWindow = 256ull * 1024 * 1024;

// The received count in a text message: up to 20 decimal digits, nothing
// else; none for any other text.
std::optional<std::uint64_t> parseReceivedCount(std::string_view text);

// One small text message gathered from the frames' masked payload, so that
// a count in it can be read. Longer messages are passed over unread.
class CountMessage {
 public:
  static constexpr std::size_t kMaxBytes = 20;

  // A text data frame's header (a continuation of a text message too).
  void frameStarted(bool first_of_message, std::uint64_t length,
                    const std::array<std::uint8_t, 4>& mask);
  // Payload bytes of the current text frame, in order.
  void payload(std::span<const std::uint8_t> masked);
  // The message's count, once its last frame ended; resets for the next.
  std::optional<std::uint64_t> finish();

  // Whether the frame under way is one whose bytes are wanted.
  bool wanted() const { return !overflow_; }

 private:
  char text_[kMaxBytes] = {};
  std::size_t have_ = 0;
  bool overflow_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t in_frame_ = 0;  // payload bytes of the current frame seen
};

class DownloadWindow {
 public:
  DownloadWindow(boost::asio::any_io_executor ex, std::uint64_t window);

  // A message of `size` bytes may go out now.
  bool roomFor(std::uint64_t size) const { return sent_ + size <= received_ + window_; }
  // A message of `size` bytes is going out (booked as its write begins).
  void sent(std::uint64_t size) { sent_ += size; }
  // The peer's count; counts never go back, and one beyond what was sent
  // is taken as what was sent.
  void received(std::uint64_t total);
  // Waits until the peer's next count or `poll` has passed, whichever is first.
  boost::asio::awaitable<void> waitForCount(std::chrono::steady_clock::duration poll);
  // Ends a wait at once (the stream is ending).
  void wake();

 private:
  boost::asio::steady_timer timer_;
  std::uint64_t window_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace zandrel::duplex
