// How a stream's download messages leave the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::duplex {

enum class DownloadPath {
  sendfile,  // the payload's pages handed to the socket from the memory file
  write,     // the payload copied into the socket from the mapped block
};

// The variable that fixes the path for every stream, for benchmarks:
// "sendfile" or "write"; unset, empty or "auto" leaves the choice to each
// stream.
inline constexpr const char* kDownloadPathVariable = "ZANDREL_DOWNLOAD_PATH";

// The variable's text as a fixed path (empty: chosen per stream). False for
// any other text.
bool parseDownloadPath(std::string_view text, std::optional<DownloadPath>& fixed);

// Empty when the process's variable is good, else why not. The variable is
// read once, on the first call of this or of fixedDownloadPath().
std::string checkDownloadPathVariable();
std::optional<DownloadPath> fixedDownloadPath();

// A stream's path: the fixed one when there is one; a plain write on one
// end of a veth pair; else sendfile when the device the stream leaves by
// gathers pages (or does not say), and a plain write when it does not:
// without scatter-gather the kernel copies file pages into the socket all
// the same, in calls of a page each where the kernel still sends them that
// way, while one write copies a turn's bytes at once. On veth the frames go
// to a peer namespace on this host, whose CPU takes the pages and lets them
// go: measured on the wire model (veth, the server on its own CPU, a
// copying client), sendfile cost the server more CPU per GB than copying
// from the zero page (0.80-0.86x iperf3's Gbps at 25 % of a core against
// 1.09-1.24x for the write).
DownloadPath chooseDownloadPath(std::optional<DownloadPath> fixed, std::optional<bool> device_gathers,
                                bool device_is_veth = false);

}  // namespace zandrel::duplex
