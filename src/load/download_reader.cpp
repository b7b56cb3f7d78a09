/*
 * Runs the server's byte stream through a small state machine: a header gathered in two stages,
 * its payload, then the next header. consume() gives the current state as much input as it can
 * use, so frames may be cut anywhere between calls. A set error text stops the machine for good,
 * and a complete close frame sets one too.
 */
#include "load/download_reader.h"

#include <algorithm>
#include <cstdio>

#include "ws/protocol.h"

namespace zandrel::load {

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", b);
    out += buf;
  }
  return out;
}

}  // namespace

DownloadReader::DownloadReader(std::uint64_t message_size) : message_size_(message_size) {}

bool DownloadReader::consume(std::span<const std::uint8_t> in) {
  while (!in.empty() && error_.empty()) {
    switch (state_) {
      case State::header: {
        std::size_t take = std::min(need_ - have_, in.size());
        std::copy_n(in.begin(), take, header_.begin() + have_);
        have_ += take;
        in = in.subspan(take);
        if (have_ == need_) headerComplete();
        break;
      }
      case State::payload: {
        std::uint64_t take = std::min<std::uint64_t>(left_, in.size());
        takePayload(take);
        in = in.subspan(static_cast<std::size_t>(take));
        break;
      }
      case State::close: {
        std::size_t take = std::min(close_len_ - close_.size(), in.size());
        close_.append(reinterpret_cast<const char*>(in.data()), take);
        in = in.subspan(take);
        if (close_.size() == close_len_) closeComplete();
        break;
      }
    }
  }
  return error_.empty();
}

void DownloadReader::skipPayload(std::uint64_t n) {
  if (error_.empty() && state_ == State::payload) takePayload(std::min(n, left_));
}

// Needs n <= left_, which both callers ensure with min; a larger n would wrap the unsigned count.
// The last byte of a message resets the header state to its two-byte start.
void DownloadReader::takePayload(std::uint64_t n) {
  left_ -= n;
  payload_ += n;
  if (left_ == 0) {
    ++messages_;
    state_ = State::header;
    have_ = 0;
    need_ = 2;
  }
}

void DownloadReader::headerComplete() {
  if (have_ == 2) {
    if (header_[0] == 0x88 && header_[1] <= ws::kMaxControlPayload) {
      state_ = State::close;
      close_.clear();
      close_len_ = header_[1];
      if (close_len_ == 0) closeComplete();
      return;
    }
    if (header_[0] != 0x82 || header_[1] != 0x7F) {
      error_ = "unexpected frame header " + hex(std::span(header_).first(2)) +
               " (expected 82 7f, a final binary frame with a 64-bit length)";
      return;
    }
    // The first two bytes stay in header_ and have_ stays 2, so consume() adds only the 8 length
    // bytes and calls this again with have_ at 10.
    need_ = 10;
    return;
  }
  auto expected = ws::binaryHeader64(message_size_);
  if (!std::equal(expected.begin(), expected.end(), header_.begin())) {
    std::uint64_t len = 0;
    // The length is big-endian: 00 00 00 00 00 10 00 00 gives 1048576.
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    error_ = "unexpected message length " + std::to_string(len) + " (expected " +
             std::to_string(message_size_) + ")";
    return;
  }
  state_ = State::payload;
  left_ = message_size_;
}

void DownloadReader::closeComplete() {
  if (close_.size() < 2) {
    error_ = "the server closed the stream (close frame without a code)";
    return;
  }
  // The code is big-endian, so 03 ea gives 1002. Without the casts a signed char such as ea would
  // extend its sign over the high bits.
  unsigned code = (static_cast<std::uint8_t>(close_[0]) << 8) | static_cast<std::uint8_t>(close_[1]);
  error_ = "the server closed the stream with code " + std::to_string(code);
  if (close_.size() > 2) error_ += ": " + close_.substr(2);
}

}  // namespace zandrel::load
