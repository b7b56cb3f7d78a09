// The command line of zandrel-load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::load {

enum class Direction { both, dl, ul };

// How a stream takes the download payload off its socket: dropped in the
// kernel without a copy (cheapest), or copied into a buffer as a browser
// and most other clients do.
enum class DownloadRead { drop, copy };

// The text sent as the stream's `dir` query value.
std::string_view directionText(Direction d);

struct Options {
  std::string host = "127.0.0.1";  // as written in the URL, IPv6 without brackets
  std::string port = "8764";
  int threads = 4;
  bool threads_given = false;  // --threads was on the command line
  Direction dir = Direction::both;
  double seconds = 10;
  bool join = false;
  bool json = false;
  bool json_stream = false;  // one JSON object a line: start, each second, end
  bool csv = false;          // a header and one row a second
  std::string congestion;    // TCP_CONGESTION of the streams' sockets; empty: the system's
  DownloadRead read = DownloadRead::drop;
  double idle_seconds = 2;   // foreign probes before the load; 0: none
  bool help = false;
  bool version = false;

  // "host:port" for the Host header and messages, IPv6 in brackets.
  std::string hostPort() const;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the arguments were sound
};

// Parses the arguments after the program name. Accepts "--opt value" and
// "--opt=value".
ParsedOptions parseOptions(const std::vector<std::string>& args);

// Splits "http://HOST[:PORT][/]" into host and port; false for anything else.
bool parseUrl(std::string_view url, std::string& host, std::string& port);

// The usage text, ending in a line feed.
std::string usageText();

// "zandrel-load <version> (commit <commit>, built <time>)" plus a line feed,
// from the same build-time texts as the server's version line.
std::string versionLine();

// The line that says a joining run adopts the session's thread count, with
// a word on --threads when it asked for another; without "zandrel-load: ".
std::string joinNotice(const std::string& id, std::int64_t session_threads, const Options& o);

}  // namespace zandrel::load
