/*
 * Limits a download to a window of bytes the peer has not yet counted. CountMessage unmasks a
 * short text message and parses its total; DownloadWindow::received() takes such a total and ends
 * the wait in waitForCount(). A wait also ends on its timeout or on wake(), so room has to be
 * tested again after it.
 */
#include "duplex/download_window.h"

#include <algorithm>
#include <charconv>

#include "asio/tuple_token.h"
#include "duplex/download_payload.h"

namespace zandrel::duplex {

namespace {
// Digits only (from_chars takes no sign or space into an unsigned number and
// the whole text must be read), at most max_digits of them, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint64_t> parseDownloadWindow(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros say nothing; digits beyond what fits are a window larger
  // than the largest.
  const std::size_t first = value.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  value.remove_prefix(first);
  // Eighteen digits always fit in 64 bits, and a longer number without leading zeros is beyond the
  // maximum anyway, so it is cut without parsing.
  if (value.size() > 18) return kMaxDownloadWindow;
  auto v = decimal(value, 18);
  if (!v || *v < static_cast<std::uint64_t>(kDownloadMessageSize)) return std::nullopt;
  return std::min(*v, kMaxDownloadWindow);
}

std::optional<std::uint64_t> parseReceivedCount(std::string_view text) {
  // Twenty digits can still exceed 64 bits: 99999999999999999999 gives none.
  return decimal(text, CountMessage::kMaxBytes);
}

void CountMessage::frameStarted(bool first_of_message, std::uint64_t length,
                                const std::array<std::uint8_t, 4>& mask) {
  if (first_of_message) {
    // Only a message's first frame resets the text, so "12" and "34" in two frames read as 1234.
    have_ = 0;
    overflow_ = false;
  }
  mask_ = mask;
  // Each frame has its own mask, applied from the frame's first byte.
  in_frame_ = 0;
  // Judged by the announced length, so wanted() is already false before the payload arrives.
  if (have_ + length > kMaxBytes) overflow_ = true;
}

void CountMessage::payload(std::span<const std::uint8_t> masked) {
  if (overflow_) return;
  for (std::uint8_t b : masked) {
    if (have_ == kMaxBytes) {
      overflow_ = true;
      return;
    }
    text_[have_++] = static_cast<char>(b ^ mask_[in_frame_++ % 4]);
  }
}

std::optional<std::uint64_t> CountMessage::finish() {
  std::optional<std::uint64_t> v;
  if (!overflow_) v = parseReceivedCount(std::string_view(text_, have_));
  have_ = 0;
  overflow_ = false;
  return v;
}

DownloadWindow::DownloadWindow(boost::asio::any_io_executor ex, std::uint64_t window)
    : timer_(ex), window_(window) {}

void DownloadWindow::received(std::uint64_t total) {
  // Without this cap, an inflated count would open more room than the window allows.
  total = std::min(total, sent_);
  // A repeated or older total does not wake the waiter.
  if (total <= received_) return;
  received_ = total;
  timer_.cancel();
}

boost::asio::awaitable<void> DownloadWindow::waitForCount(
    std::chrono::steady_clock::duration poll) {
  // A cancel() made while no wait is pending is not remembered; poll then bounds the delay.
  timer_.expires_after(poll);
  co_await timer_.async_wait(kTuple);
}

void DownloadWindow::wake() { timer_.cancel(); }

}  // namespace zandrel::duplex
