// Netlink replies built by hand from the kernel's own structs, as the
// kernel lays them out: the parsers' test input, small enough to show in a
// test what each case holds.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zandrel::netinfo::fixture {

using Buffer = std::vector<std::uint8_t>;

inline void appendAligned(Buffer& out, const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), begin, begin + size);
  out.resize(NLA_ALIGN(out.size()));
}

// A run of attributes, nested ones included.
class Attrs {
 public:
  Attrs& raw(std::uint16_t type, const void* data, std::size_t size) {
    nlattr h{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
    appendAligned(bytes_, &h, sizeof h);
    appendAligned(bytes_, data, size);
    return *this;
  }
  template <class T>
  Attrs& value(std::uint16_t type, T v) {
    return raw(type, &v, sizeof v);
  }
  Attrs& flag(std::uint16_t type) { return raw(type, nullptr, 0); }
  Attrs& text(std::uint16_t type, const std::string& s) {
    return raw(type, s.c_str(), s.size() + 1);
  }
  Attrs& bytes(std::uint16_t type, std::initializer_list<std::uint8_t> b) {
    return raw(type, std::data(b), b.size());
  }
  Attrs& nested(std::uint16_t type, const Attrs& inner) {
    return raw(type | NLA_F_NESTED, inner.bytes_.data(), inner.bytes_.size());
  }
  const Buffer& data() const { return bytes_; }

 private:
  Buffer bytes_;
};

// One message: the netlink header, the family's fixed header, attributes.
template <class Header>
Buffer message(std::uint16_t type, const Header& header, const Attrs& attrs = {}) {
  Buffer body;
  appendAligned(body, &header, sizeof header);
  body.insert(body.end(), attrs.data().begin(), attrs.data().end());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  Buffer out;
  appendAligned(out, &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Messages one after another, as one receive returns them.
inline Buffer reply(std::initializer_list<Buffer> messages) {
  Buffer out;
  for (const Buffer& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace zandrel::netinfo::fixture
