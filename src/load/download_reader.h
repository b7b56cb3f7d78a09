// The client's reader of the server's side of a stream, without I/O: bytes
// in, counts out. The server sends nothing but final unmasked binary frames
// of one fixed size with a 64-bit length field; every frame header is
// checked against exactly that, and the payload is counted, never looked
// at. A close frame (the answer to a protocol fault of ours) is decoded for
// the error text. Not thread-safe; one per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ws/stream_sizes.h"

namespace zandrel::load {

inline constexpr std::uint64_t kDownloadMessage = ws::kStreamDownloadMessage;

class DownloadReader {
 public:
  explicit DownloadReader(std::uint64_t message_size = kDownloadMessage);

  // Takes all of `in`. Returns false once the stream has left the expected
  // form; error() says how, and later input is ignored.
  bool consume(std::span<const std::uint8_t> in);

  std::uint64_t payloadBytes() const { return payload_; }   // every payload byte seen
  std::uint64_t messages() const { return messages_; }      // whole messages seen
  std::uint64_t payloadLeft() const { return state_ == State::payload ? left_ : 0; }  // of the message under way
  // The caller passed over n <= payloadLeft() payload bytes without handing
  // them to consume(); they count as if it had.
  void skipPayload(std::uint64_t n);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  enum class State { header, payload, close };

  void takePayload(std::uint64_t n);
  void headerComplete();
  void closeComplete();

  const std::uint64_t message_size_;
  State state_ = State::header;
  std::array<std::uint8_t, 10> header_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t left_ = 0;
  std::uint64_t payload_ = 0;
  std::uint64_t messages_ = 0;
  std::string close_;  // the close frame's payload being gathered
  std::size_t close_len_ = 0;
  std::string error_;
};

}  // namespace zandrel::load
