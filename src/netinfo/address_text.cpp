/*
 * Brings addresses into one spelling, so that equal addresses give equal strings.
 * canonicalAddressText parses the text into bytes and passes them to canonicalIPv4 or
 * canonicalIPv6, and the latter hands IPv4-mapped addresses back to canonicalIPv4. hostPart and
 * endpointText stand apart from these: one takes a port off a text, the other puts one on.
 */
#include "netinfo/address_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace zandrel::netinfo {

std::string hostPart(std::string_view text) {
  std::size_t last_colon = text.rfind(':');
  if (last_colon == std::string_view::npos) return std::string(text);  // no port
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;  // where a stray bracket may not stand
  if (text.front() == '[') {
    std::size_t end = text.find(']');
    // The closing bracket must stand right before the last colon. In "[::1]:80" they are at 4 and
    // 5; in "[::1]" the last colon is at 2, inside the brackets, so the text has no port and comes
    // back whole.
    if (end == std::string_view::npos || end + 1 != last_colon) return std::string(text);
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return std::string(text);  // too many colons
  }
  if (text.find('[', open_from) != std::string_view::npos ||
      text.find(']', close_from) != std::string_view::npos)
    return std::string(text);
  return std::string(host);
}

std::string canonicalIPv4(const std::array<std::uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string canonicalIPv6(const std::array<std::uint8_t, 16>& b) {
  static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMappedPrefix, sizeof kMappedPrefix) == 0)
    return canonicalIPv4({b[12], b[13], b[14], b[15]});
  std::uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero words is shortened to "::"; the
  // first of equally long runs wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // With the loop's own ++i this steps past the run: in 2001:db8::1 the run starts at word 2
      // and is 5 long, so i becomes 6 and the next word is 7.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (words[i] >> shift) & 0xF;
      // Skips leading zeros but not the last digit: 0x0db8 gives "db8", and a zero word outside
      // the shortened run gives "0".
      if (lead && nibble == 0 && shift != 0) continue;
      lead = false;
      out += kHex[nibble];
    }
  }
  return out;
}

std::string canonicalAddressText(std::string_view text) {
  std::size_t percent = text.find('%');
  std::string addr(text.substr(0, percent));
  std::string_view zone = percent == std::string_view::npos ? "" : text.substr(percent);
  std::array<std::uint8_t, 4> v4;
  std::array<std::uint8_t, 16> v6;
  if (zone.empty() && inet_pton(AF_INET, addr.c_str(), v4.data()) == 1) return canonicalIPv4(v4);
  if (inet_pton(AF_INET6, addr.c_str(), v6.data()) == 1)
    return canonicalIPv6(v6) + std::string(zone);
  return std::string(text);
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace zandrel::netinfo
