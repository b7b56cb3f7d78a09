// A stream's reading side: the peer's frames, read through its
// StreamConnection on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/signal.h"
#include "duplex/download_window.h"
#include "duplex/manager.h"
#include "duplex/stream_connection.h"
#include "duplex/upload_tally.h"

namespace zandrel::duplex {

// Reads the peer's frames until the connection fails, the peer closes or
// breaks the protocol: counts binary payload per read as the session's
// upload (unless count_upload is false) and in tally, when there is one;
// answers control frames; hands window the peer's counts, when there is
// one (text messages are passed over otherwise). Payload is never
// unmasked, but for a count's few bytes; a large frame's is dropped in the
// kernel without a copy. Gives the strand up after every readTurn() bytes,
// as the download's writes do after theirs, so that the two directions
// move equal bytes where the host's CPU is the limit.
// Fires reader_ended and wakes window on every way out. Run it on the
// connection's strand; m must outlive it.
boost::asio::awaitable<void> uploadReader(Manager& m, std::string id,
                                          std::shared_ptr<StreamConnection> conn,
                                          SignalPtr reader_ended, bool count_upload,
                                          std::shared_ptr<DownloadWindow> window,
                                          std::shared_ptr<UploadTally> tally);

}  // namespace zandrel::duplex
