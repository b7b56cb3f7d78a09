// Read-only views over netlink bytes: the messages of a reply and the
// attributes of a message or of a nested attribute. Every length is checked
// against what is left, so a truncated or malformed input ends the
// iteration early instead of reading past it; values are copied out, so the
// bytes need no alignment. Pure: no I/O, no allocation. The viewed bytes
// must outlive the views and everything taken from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace zandrel::netinfo {

using Bytes = std::span<const std::uint8_t>;

struct NetlinkMessage {
  std::uint16_t type = 0;   // NLMSG_* control types below NLMSG_MIN_TYPE, else the family's
  std::uint16_t flags = 0;  // NLM_F_*
  std::uint32_t seq = 0;
  Bytes payload;  // what follows the header, as long as the header says
};

struct NetlinkAttribute {
  std::uint16_t type = 0;  // without the nested and byte-order flag bits
  Bytes payload;
};

// Takes the first message (attribute) off `rest`; false when none fits.
bool nextMessage(Bytes& rest, NetlinkMessage& out);
bool nextAttribute(Bytes& rest, NetlinkAttribute& out);

// A forward range over what `Next` takes off the bytes, for range-for.
template <class Item, bool (*Next)(Bytes&, Item&)>
class NetlinkRange {
 public:
  explicit NetlinkRange(Bytes bytes) : bytes_(bytes) {}

  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(Bytes rest) : rest_(rest), done_(false) { ++*this; }
    const Item& operator*() const { return item_; }
    const Item* operator->() const { return &item_; }
    Iterator& operator++() {
      if (!done_ && !Next(rest_, item_)) done_ = true;
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return done_ == other.done_ && (done_ || item_.payload.data() == other.item_.payload.data());
    }

   private:
    Bytes rest_;
    Item item_;
    bool done_ = true;
  };

  Iterator begin() const { return Iterator(bytes_); }
  Iterator end() const { return Iterator(); }

 private:
  Bytes bytes_;
};

using MessageRange = NetlinkRange<NetlinkMessage, nextMessage>;
using AttributeRange = NetlinkRange<NetlinkAttribute, nextAttribute>;

// A fixed header at the start of a payload (ndmsg, ifinfomsg, genlmsghdr),
// copied out; empty when the payload is shorter.
template <class T>
std::optional<T> headerOf(Bytes payload) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (payload.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, payload.data(), sizeof(T));
  return value;
}

// The attributes after a fixed header of `header_size` bytes (rounded up to
// the netlink alignment); empty when the payload holds no more.
AttributeRange attributesAfter(Bytes payload, std::size_t header_size);

// A fixed-size value (std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int8_t): empty unless the payload is exactly that size.
template <class T>
std::optional<T> attributeValue(const NetlinkAttribute& a) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (a.payload.size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, a.payload.data(), sizeof(T));
  return value;
}

// A string attribute up to its first NUL (the whole payload when it has none).
std::string attributeString(const NetlinkAttribute& a);

// Hardware-address text: the bytes in lower-case hex joined by colons
// ("02:00:5e:10:00:01"); empty for an empty payload.
std::string hardwareAddressText(Bytes bytes);

}  // namespace zandrel::netinfo
