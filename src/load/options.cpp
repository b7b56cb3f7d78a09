/*
 * Turns the command line into checked Options and builds the texts shown to the user.
 * parseOptions() walks the arguments once, storing each value straight into the result and
 * stopping at the first error, so options must not be used while error is set. Ranges are enforced
 * here, next to the messages that state them. parseUrl() and hostPort() are counterparts: one
 * strips the brackets of an IPv6 host, the other puts them back.
 */
#include "load/options.h"

#include <charconv>
#include <cmath>

#include "cfg/config.h"
#include "cfg/limits.h"

namespace zandrel::load {

std::string_view directionText(Direction d) {
  switch (d) {
    case Direction::dl: return "dl";
    case Direction::ul: return "ul";
    case Direction::both: break;
  }
  return "both";
}

std::string Options::hostPort() const {
  // A colon can only come from an IPv6 address, since parseUrl() ends any other host at its first
  // colon. Host ::1 with port 8764 gives [::1]:8764.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool parseUrl(std::string_view url, std::string& host, std::string& port) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  // Only one closing slash is taken off; a second one, or any path, is refused by the character
  // check that follows.
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty() || url.find_first_of("/?#@ ") != std::string_view::npos) return false;
  std::string_view h, p;
  if (url.front() == '[') {
    std::size_t close = url.find(']');
    // close == 1 is the empty host "[]".
    if (close == std::string_view::npos || close == 1) return false;
    h = url.substr(1, close - 1);
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails from here on: "::1" has an empty host, and "fe80::1"
    // leaves ":1" as a port that is not a number.
    std::size_t colon = url.find(':');
    h = url.substr(0, colon);
    if (colon != std::string_view::npos) p = url.substr(colon + 1);
    if (h.empty() || (colon != std::string_view::npos && p.empty())) return false;
  }
  if (p.empty()) p = "8764";
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The end check refuses trailing text such as "80x". The number is used only for this check; the
  // port is handed back as the text that was typed.
  if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

namespace {

// Needs the whole text to be a number: "4x", " 4", "+4" and values too large for int are refused.
// A minus sign passes, so the caller must check the range.
bool parseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parseSeconds(const std::string& s, double& out) {
  // strtod reads nothing from an empty text and leaves end at its start, which would pass the end
  // check below as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // strtod also accepts "inf" and "nan", and nan would slip through the callers' range
  // comparisons; isfinite stops both. "1e1" is fine and gives 10.
  return end == s.c_str() + s.size() && std::isfinite(out);
}

}  // namespace

// A repeated option overwrites the earlier value. --help and --version only set a flag and parsing
// goes on, so a bad argument after them is still an error.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  Options& o = r.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first '=' and only for names with two dashes, so a value may itself contain
    // '='. "-h=1" stays whole and ends as an unknown option.
    if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto need_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        r.error = name + " needs a value";
        return false;
      }
      // Moving i on keeps the loop from reading the value as an option. The next argument is taken
      // whatever it looks like: in "--url --json" the value is --json, which parseUrl() then
      // refuses.
      value = args[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--version" || name == "-v") {
      o.version = true;
    } else if (name == "--join") {
      o.join = true;
    } else if (name == "--json") {
      o.json = true;
    } else if (name == "--json-stream") {
      o.json_stream = true;
    } else if (name == "--csv") {
      o.csv = true;
    } else if (name == "--congestion") {
      if (!need_value()) return r;
      // The kernel's names: up to 15 characters (TCP_CA_NAME_MAX less one).
      if (value.empty() || value.size() > 15 ||
          value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        r.error = "--congestion must name a congestion control, such as cubic";
        return r;
      }
      // Only the form of the name is checked here; whether the system offers that congestion
      // control is a separate question.
      o.congestion = value;
    } else if (name == "--idle-seconds") {
      if (!need_value()) return r;
      // 0 is allowed here because it switches the idle probes off, while --seconds must be above
      // 0.
      if (!parseSeconds(value, o.idle_seconds) || o.idle_seconds < 0 || o.idle_seconds > 60) {
        r.error = "--idle-seconds must be a number from 0 to 60";
        return r;
      }
    } else if (name == "--url") {
      if (!need_value()) return r;
      if (!parseUrl(value, o.host, o.port)) {
        r.error = "--url must look like http://HOST:PORT, not \"" + value + "\"";
        return r;
      }
    } else if (name == "--threads") {
      if (!need_value()) return r;
      if (!parseInt(value, o.threads) || o.threads < 1 || o.threads > limits::kMaxThreads) {
        r.error = "--threads must be a whole number from 1 to " + std::to_string(limits::kMaxThreads);
        return r;
      }
      // Lets joinNotice() tell an explicit --threads 4 from the default of 4.
      o.threads_given = true;
    } else if (name == "--dir") {
      if (!need_value()) return r;
      if (value == "both") o.dir = Direction::both;
      else if (value == "dl") o.dir = Direction::dl;
      else if (value == "ul") o.dir = Direction::ul;
      else {
        r.error = "--dir must be both, dl or ul";
        return r;
      }
    } else if (name == "--read") {
      if (!need_value()) return r;
      if (value == "drop") o.read = DownloadRead::drop;
      else if (value == "copy") o.read = DownloadRead::copy;
      else {
        r.error = "--read must be drop or copy";
        return r;
      }
    } else if (name == "--seconds") {
      if (!need_value()) return r;
      if (!parseSeconds(value, o.seconds) || o.seconds <= 0 || o.seconds > 86400) {
        r.error = "--seconds must be a number above 0 and at most 86400";
        return r;
      }
    } else {
      r.error = "unknown option \"" + name + "\"";
      return r;
    }
    // Looks at has_value rather than at the text, so "--json=" is refused too. A new option
    // without a value must be added to this list, or its "=value" would be silently dropped.
    if (has_value && (name == "--help" || name == "-h" || name == "--version" || name == "-v" ||
                      name == "--join" || name == "--json" || name == "--json-stream" || name == "--csv")) {
      r.error = name + " takes no value";
      return r;
    }
  }
  // Counts flags, not arguments, so giving --json twice is accepted.
  if (int(o.json) + int(o.json_stream) + int(o.csv) > 1) r.error = "choose one of --json, --json-stream and --csv";
  return r;
}

std::string usageText() {
  // The thread limit comes from the constant that the parser checks, but the defaults are written
  // out by hand and must be changed together with the initialisers in Options.
  return "usage: zandrel-load [--url http://HOST:PORT] [--threads N] [--dir both|dl|ul]\n"
         "                    [--seconds S] [--join] [--json | --json-stream | --csv]\n"
         "                    [--idle-seconds S] [--congestion NAME] [--read drop|copy]\n"
         "                    [--version] [--help]\n"
         "\n"
         "Runs a full-duplex throughput test against a zandrel server without a browser.\n"
         "  --url URL      the server (default http://127.0.0.1:8764)\n"
         "  --threads N    streams, 1 to " + std::to_string(limits::kMaxThreads) + " (default 4)\n"
         "  --dir D        both, dl (download only) or ul (upload only) (default both)\n"
         "  --seconds S    how long the streams run (default 10)\n"
         "  --join         take part in the running test: adopt its id and thread count\n"
         "                 (in place of --threads), and leave it running at the end;\n"
         "                 the server's figures are then the whole session's\n"
         "  --json         print one JSON object at the end instead of text\n"
         "  --json-stream  print one JSON object a line instead of text, flushed per line:\n"
         "                 the start, one a second, and at the end the --json summary\n"
         "  --csv          print a header and one row a second instead of text: seconds,\n"
         "                 download and upload Mbit/s, loaded latency in ms when known\n"
         "  --idle-seconds S  latency probes before the load starts, for the idle\n"
         "                 baseline (default 2; 0 skips them)\n"
         "  --congestion NAME  the TCP congestion control of the streams' sockets,\n"
         "                 e.g. cubic (default: the system's)\n"
         "  --read drop|copy  how download payload leaves the socket: dropped in the\n"
         "                 kernel without a copy, or copied into a 256 KiB buffer as a\n"
         "                 browser or iperf3 does, for a server that should be measured\n"
         "                 against a client doing a browser's work (default drop)\n"
         "  --version      print the version line and exit\n"
         "\n"
         "While the streams run, a latency probe goes out every 100 ms on a new\n"
         "connection; the summary gives the idle and loaded latency and the\n"
         "responsiveness in round trips per minute (RPM) with its band.\n"
         "\n"
         "Exit status: 0 every stream ran to the end (a download message cut by the stop\n"
         "is normal); 1 a stream was refused or cut during the run, the session ended\n"
         "early, or the run was interrupted; 2 bad arguments; 3 the server cannot be\n"
         "reached; 4 the server refused the test (e.g. one is already running).\n";
}

std::string versionLine() {
  // The leading std::string makes each + a string concatenation.
  return std::string("zandrel-load ") + cfg::kVersion + " (commit " + cfg::kCommit + ", built " +
         cfg::kBuildTime + ")\n";
}

std::string joinNotice(const std::string& id, std::int64_t session_threads, const Options& o) {
  std::string line = "joined session " + id + "; adopting its thread count: " +
                     std::to_string(session_threads) + (session_threads == 1 ? " stream" : " streams");
  // Silent when the numbers agree: with --threads 8, a session of 8 adds nothing, while a session
  // of 4 adds "(--threads 8 is ignored)".
  if (o.threads_given && o.threads != session_threads)
    line += " (--threads " + std::to_string(o.threads) + " is ignored)";
  return line;
}

}  // namespace zandrel::load
