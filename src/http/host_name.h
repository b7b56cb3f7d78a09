// The host named by a request's Host header, and which names a server on a
// LAN answers to. A page that a rebinding DNS server points at this host
// still names its own domain in Host; refusing names that are not the
// host's own LAN names keeps such a page from acting or reading. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zandrel::http {

struct HostName {
  enum class Kind {
    invalid,  // not a host, an optional ":port" behind it
    address,  // an IPv4 literal or a bracketed IPv6 literal
    name,     // a DNS name
  };
  Kind kind = Kind::invalid;
  // An address as written (without brackets); a name in ASCII lower case
  // without its trailing dot.
  std::string host;
};

// Splits a Host header's value into its host and checks it: an IPv4 literal
// in dotted decimal, an IPv6 literal in brackets (a zone after '%' allowed),
// or a name of letters, digits, '-' and '_' in dot-separated labels with an
// optional trailing dot; then optionally ':' and decimal digits.
HostName parseHostHeader(std::string_view value);

// Names that only a LAN resolves: "localhost" and names under it, a
// single-label name ("router"), and names under "lan", "local",
// "home.arpa" and "internal". `name` as parseHostHeader gives it.
bool isLanName(std::string_view name);

// One entry of a list of further allowed names, normalised: ASCII lower
// case, the trailing dot dropped, a leading dot kept (it allows the name and
// every name under it), "*" kept (every name). Empty when the entry is not a
// name (a port or a scheme in it, an empty label, another character).
std::string normalizeHostPattern(std::string_view entry);

// A comma-separated list of entries (blanks around each and empty entries
// ignored), normalised into `out`; false with the first entry that is not a
// name in `bad_entry`.
bool parseHostPatterns(std::string_view list, std::vector<std::string>& out,
                       std::string& bad_entry);

// Whether `name` (as parseHostHeader gives it) matches a normalised pattern.
bool matchesHostPattern(std::string_view name, std::string_view pattern);

// The rule that a request's Host must pass: no Host at all (an HTTP/1.0
// client; every browser sends one) or an empty one, an address, a LAN name,
// or a name that matches one of `patterns` (normalised).
bool hostAllowed(std::string_view host_header, const std::vector<std::string>& patterns);

}  // namespace zandrel::http
