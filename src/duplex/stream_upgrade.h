// The stream path's request side: which session and directions a request
// names, and whether it may become a WebSocket stream. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duplex/manager.h"
#include "http/http_types.h"
#include "ws/stream_sizes.h"

namespace zandrel::duplex {

// Most bytes an upload read takes, and the size of the reader's one buffer.
inline constexpr std::size_t kUploadChunk = ws::kStreamUploadChunk;

struct Directions {
  bool download = false;
  bool upload = false;
};

// "" and "both": both; "dl": download; "ul": upload; anything else, letter
// case included: neither.
Directions streamDirections(std::string_view dir);

struct StreamUpgrade {
  bool accepted = false;
  http::Response refusal;  // when !accepted: the complete refusal reply
  std::string id;
  bool download = false, upload = false;
  // The download window the client asked for (see download_window.h), in
  // bytes; 0 for none. Only a download stream has one.
  std::uint64_t window = 0;
  // The client asked for the session's snapshot on this stream (query
  // `push=1`): a text message of the status answer's JSON twice a second.
  bool push = false;
  // The client asked for the host's counts of its upload (query
  // `counts=1`; see upload_tally.h). Only an upload stream has them.
  bool counts = false;
  std::string handshake;  // when accepted: the exact bytes of the 101 answer
  // When accepted: the stream's place among the process's open streams,
  // held by this record and its copies until the stream has ended, or given
  // back when the record goes without becoming a stream.
  StreamSlot slot;
};

// validSession, the directions, every upgrade check and a place among the
// open streams (Manager::reserveStream), in that order; the first failure
// gives the refusal: 503 "too many streams" when no place is free. Changes
// nothing in the session.
StreamUpgrade checkStreamRequest(Manager& m, const http::Request& req);

}  // namespace zandrel::duplex
