/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the reply text for
 * either outcome. checkUpgrade tests headers, method, origin and key in turn; its accept value is
 * what handshakeAnswer puts into the 101 answer, and its nonzero status is what upgradeRefusal
 * turns into an error reply. The origin test cuts the host out of the Origin URL with urlHost and
 * compares it with the Host header through equalFold. The one piece of state kept between calls is
 * the locale handle used for case folding.
 */
#include "ws/handshake.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/utf8.h"
#include "http/reply.h"
#include "ws/base64.h"
#include "ws/sha1.h"

namespace zandrel::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes because no characters are left to test; ":80" passes too, while ":8a" fails.
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool hostCharAllowed(char c) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could compare as negative and
  // be refused.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  // ':', '[' and ']' are in the set because urlHost passes host and port together, brackets
  // included.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Whether a host holds only characters a host may hold, with well-formed
// %XX escapes.
bool validHost(std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!hostCharAllowed(c)) return false;
    if (c == '%') {
      // The bound is tested first so that a cut-off escape never reads past the end: in "a%4" the
      // '%' is at 1, and 1 + 2 >= 3 fails it.
      if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

// The C library's UTF-8 case tables, loaded once; null when the host has
// none, which leaves folding to ASCII.
locale_t utf8Locale() {
  // A function-local static is initialized once even with concurrent first calls. The handle is
  // shared by all callers and kept for the life of the process.
  static const locale_t kLoc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return kLoc;
}

bool runesFoldEqual(std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  // Pairs within ASCII are settled here without the locale; a mixed or non-ASCII pair needs the
  // tables.
  if (a < 0x80 && b < 0x80) {
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    return a == b;
  }
  locale_t loc = utf8Locale();
  if (!loc) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are tried because some letters share only one of them: the two small sigmas of
  // Greek have different lower-case forms but one capital.
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

}  // namespace

bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.all(name)) {
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) yields the whole remainder, so the last or only item is
      // compared before the loop ends. "keep-alive, Upgrade" matches on its second item.
      if (http::equalsIgnoreCase(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::uint32_t ra = 0, rb = 0;
    std::size_t la = decodeUtf8(a, i, ra), lb = decodeUtf8(b, j, rb);
    // A decoded length of 0 marks a byte that does not decode. Both sides must then have one, with
    // the same value, and the scan moves on by that single byte.
    if (la == 0 || lb == 0) {
      if (la != lb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (!runesFoldEqual(ra, rb)) return false;
    i += la;
    j += lb;
  }
  // Sizes can't be compared up front, since letters that fold together may take different numbers
  // of bytes. Both texts must simply run out together.
  return i == a.size() && j == b.size();
}

// True with an empty host means that the text parsed but names no authority, as with "null" or
// "/path".
bool urlHost(std::string_view url, std::string& host) {
  host.clear();
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;

  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  std::string_view rest = url;
  bool has_scheme = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't start with a digit or sign, so "1a:b" counts as having none and is then
      // refused for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // no scheme before the colon
      has_scheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }
  // Fragment and query go first, so an '@', ':' or '/' inside them can't be taken for part of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  if (!has_scheme && !rest.starts_with("/")) {
    // A relative reference: its first segment may not hold a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }
  if (!rest.starts_with("//") || (!has_scheme && rest.starts_with("///"))) return true;

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last '@' ends the user info, which may itself contain one: "u@v@h:80" leaves "h:80".
  std::size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);

  if (hostport.starts_with("[")) {
    // Colons inside brackets belong to the address. In "[::1]:443" the bracket closes at 4, and
    // only ":443" is checked as a port.
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(hostport.substr(close + 1))) return false;
  } else {
    std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(hostport.substr(colon)))
      return false;
  }
  if (!validHost(hostport)) return false;
  host = hostport;
  return true;
}

bool originAllowed(const http::Request& req) {
  std::string origin = req.headers.get("Origin");
  if (origin.empty()) return true;
  std::string host;
  if (!urlHost(origin, host)) return false;
  // Ports are compared as text and no default is filled in, so an Origin without a port doesn't
  // match a Host that spells out 443.
  return equalFold(host, req.headers.get("Host"));
}

std::string acceptKey(std::string_view key) {
  std::string text(key);
  // The key is hashed as the text received, not as its decoded bytes.
  text += kGuid;
  Sha1Digest digest = sha1(text);
  return base64Encode(digest);
}

UpgradeCheck checkUpgrade(const http::Request& req) {
  UpgradeCheck out;
  if (!headerHasToken(req.headers, "Connection", "upgrade") ||
      !headerHasToken(req.headers, "Upgrade", "websocket")) {
    out.status = 400;
  } else if (req.method != "GET") {
    out.status = 405;
  } else if (!headerHasToken(req.headers, "Sec-Websocket-Version", "13")) {
    out.status = 400;
  } else if (!originAllowed(req)) {
    out.status = 403;
  } else {
    std::string key = req.headers.get("Sec-Websocket-Key");
    auto decoded = base64Decode(key);
    // The order matters: the decoded value may be read only once it is known to exist. Sixteen
    // bytes correspond to 24 characters, ending in "==".
    if (key.empty() || !decoded || decoded->size() != 16) {
      out.status = 400;
    } else {
      out.accept = acceptKey(key);
    }
  }
  return out;
}

http::Response upgradeRefusal(int status) {
  http::Response res;
  res.headers.set("Sec-Websocket-Version", "13");
  std::string_view phrase = status == 400   ? "Bad Request"
                            : status == 403 ? "Forbidden"
                            : status == 405 ? "Method Not Allowed"
                                            : "Internal Server Error";
  http::writeError(res, status, phrase);
  return res;
}

std::string handshakeAnswer(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += accept;
  // The second line break is the empty line that ends the HTTP header block.
  out += "\r\n\r\n";
  return out;
}

}  // namespace zandrel::ws
