/*
 * Steps through netlink bytes one message or attribute at a time, which is what the ranges'
 * iterators call. Each step copies the header out, checks its length against the bytes left, hands
 * out a view of the payload and moves rest to the next item; when a check fails, rest and out stay
 * as they were. The other functions turn payloads into an attribute range or text.
 */
#include "netinfo/netlink_view.h"

#include <linux/netlink.h>

#include <algorithm>

namespace zandrel::netinfo {

namespace {

// The bytes after an item of `length`, padded to the netlink alignment; the
// padding of the last item may be missing.
Bytes skipAligned(Bytes rest, std::size_t length) {
  // Rounds up to a multiple of 4: 21 becomes 24, and 24 stays.
  const std::size_t aligned = (length + NLMSG_ALIGNTO - 1) & ~std::size_t(NLMSG_ALIGNTO - 1);
  return rest.subspan(std::min(aligned, rest.size()));
}

}  // namespace

bool nextMessage(Bytes& rest, NetlinkMessage& out) {
  nlmsghdr h;
  if (rest.size() < sizeof h) return false;
  std::memcpy(&h, rest.data(), sizeof h);
  if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > rest.size()) return false;
  out.type = h.nlmsg_type;
  out.flags = h.nlmsg_flags;
  out.seq = h.nlmsg_seq;
  out.payload = rest.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
  rest = skipAligned(rest, h.nlmsg_len);
  return true;
}

bool nextAttribute(Bytes& rest, NetlinkAttribute& out) {
  nlattr h;
  if (rest.size() < sizeof h) return false;
  std::memcpy(&h, rest.data(), sizeof h);
  if (h.nla_len < NLA_HDRLEN || h.nla_len > rest.size()) return false;
  // Masked so that a nested attribute compares equal to its plain type constant.
  out.type = static_cast<std::uint16_t>(h.nla_type & NLA_TYPE_MASK);
  out.payload = rest.subspan(NLA_HDRLEN, h.nla_len - NLA_HDRLEN);
  rest = skipAligned(rest, h.nla_len);
  return true;
}

AttributeRange attributesAfter(Bytes payload, std::size_t header_size) {
  const std::size_t aligned = NLMSG_ALIGN(header_size);
  // subspan must not start past the end, so a short payload gives an empty range.
  return AttributeRange(payload.size() <= aligned ? Bytes() : payload.subspan(aligned));
}

std::string attributeString(const NetlinkAttribute& a) {
  const auto* begin = reinterpret_cast<const char*>(a.payload.data());
  const auto* end = begin + a.payload.size();
  return std::string(begin, std::find(begin, end, '\0'));
}

std::string hardwareAddressText(Bytes bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  return text;
}

}  // namespace zandrel::netinfo
