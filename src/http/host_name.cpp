/*
 * Turns a Host header's value into an address or a normalised name and decides whether a server
 * should answer to it. parseHostHeader tries a bracketed IPv6 literal, then IPv4, then a name.
 * Names and patterns go through the same normalizeName, so the later matching is a plain byte
 * comparison. Patterns must therefore have passed normalizeHostPattern or parseHostPatterns before
 * they reach hostAllowed.
 */
#include "http/host_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zandrel::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Lower-cases `text` into `out` and drops one trailing dot; false unless it
// is labels of label characters joined by single dots.
bool normalizeName(std::string_view text, std::string& out) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // 253 characters is the longest a DNS name can be in text, counted without the trailing dot.
  if (text.empty() || text.size() > 253) return false;
  out.clear();
  bool label_empty = true;
  for (char c : text) {
    c = lower(c);
    if (c == '.') {
      // Catches a leading dot and two in a row; the final return catches a dot still left at the
      // end, as in "a..".
      if (label_empty) return false;
      label_empty = true;
    } else if (isLabelChar(c)) {
      label_empty = false;
    } else {
      return false;
    }
    out += c;
  }
  return !label_empty;
}

// A URI's port: decimal digits, possibly none ("host:" names the default).
bool isPort(std::string_view digits) {
  // Five digits at most keep v far from overflow; leading zeros count, so "000080" is refused.
  if (digits.size() > 5) return false;
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v <= 65535;
}

bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(std::string_view text) {
  // inet_pton takes no zone, so it is checked here and cut off: "fe80::1%eth0" is tested as
  // "fe80::1".
  std::size_t zone = text.find('%');
  if (zone != std::string_view::npos) {
    std::string_view z = text.substr(zone + 1);
    if (z.empty()) return false;
    for (char c : z)
      if (!isLabelChar(lower(c)) && c != '.') return false;
    text = text.substr(0, zone);
  }
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

// The character before the suffix must be a dot: "a.lan" ends with the label "lan", "vlan" does
// not.
bool endsWithLabel(std::string_view name, std::string_view suffix) {
  return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                            name[name.size() - suffix.size() - 1] == '.');
}

}  // namespace

HostName parseHostHeader(std::string_view value) {
  HostName out;
  std::string_view host = value;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return out;
    std::string_view rest = value.substr(close + 1);
    // Nothing or a port may follow the bracket; kind is still invalid at each early return.
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return out;
    host = value.substr(1, close - 1);
    if (!isIPv6(host)) return out;
    out.kind = HostName::Kind::address;
    out.host = std::string(host);
    return out;
  }
  std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    if (!isPort(value.substr(colon + 1))) return out;  // a second colon, or no port
    host = value.substr(0, colon);
  }
  std::string text(host);
  if (!text.empty() && text.back() == '.') text.pop_back();  // as a name's
  if (isIPv4(text)) {
    out.kind = HostName::Kind::address;
    out.host = std::move(text);
    return out;
  }
  // On failure out.host may hold part of the name; kind stays invalid, so callers must look at
  // kind first.
  if (!normalizeName(host, out.host)) return out;
  out.kind = HostName::Kind::name;
  return out;
}

bool isLanName(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;  // "localhost" and single labels
  for (std::string_view suffix : {"localhost", "lan", "local", "home.arpa", "internal"})
    if (endsWithLabel(name, suffix)) return true;
  return false;
}

std::string normalizeHostPattern(std::string_view entry) {
  if (entry == "*") return "*";
  bool dot = !entry.empty() && entry.front() == '.';
  if (dot) entry.remove_prefix(1);
  std::string name;
  // A star counts only alone: "*.example.org" fails here, and ".example.org" is the form for names
  // under a domain.
  if (!normalizeName(entry, name)) return {};
  return dot ? "." + name : name;
}

bool parseHostPatterns(std::string_view list, std::vector<std::string>& out,
                       std::string& bad_entry) {
  out.clear();
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string pattern = normalizeHostPattern(entry);
    // Entries already stored in out stay there on failure, so the list is complete only after
    // true.
    if (pattern.empty()) {
      bad_entry = std::string(entry);
      return false;
    }
    out.push_back(std::move(pattern));
  }
  return true;
}

bool matchesHostPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*") return true;
  // ".example.org" matches "example.org" and "a.example.org", but not "badexample.org".
  if (!pattern.empty() && pattern.front() == '.') return endsWithLabel(name, pattern.substr(1));
  return name == pattern;
}

bool hostAllowed(std::string_view host_header, const std::vector<std::string>& patterns) {
  if (host_header.empty()) return true;
  HostName h = parseHostHeader(host_header);
  switch (h.kind) {
    case HostName::Kind::invalid:
      return false;
    case HostName::Kind::address:
      // Rebinding needs a DNS name, so a literal address passes without a look at the patterns.
      return true;
    case HostName::Kind::name:
      if (isLanName(h.host)) return true;
      for (const std::string& p : patterns)
        if (matchesHostPattern(h.host, p)) return true;
      return false;
  }
  return false;
}

}  // namespace zandrel::http
