// A netlink socket to the kernel, any protocol (NETLINK_ROUTE,
// NETLINK_GENERIC), with the two exchanges the lookups need: a dump (every
// record of a kind, up to NLMSG_DONE) and a single request answered up to
// its acknowledgement. The socket belongs to the network namespace of the
// thread that made it; one thread uses it at a time. Each answer is waited
// for at most two seconds; the kernel answers at once, the limit guards
// against a stuck socket. Nothing is cached between calls.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "netinfo/netlink_view.h"

namespace zandrel::netinfo {

// A request: the netlink header's type and flags, the family's fixed header
// and attributes. The exchange adds the length, sequence and NLM_F_REQUEST.
class NetlinkRequest {
 public:
  NetlinkRequest(std::uint16_t type, std::uint16_t flags) : type_(type), flags_(flags) {}

  // The fixed header (ndmsg, ifinfomsg, genlmsghdr); given before any attribute.
  template <class T>
  NetlinkRequest& header(const T& fixed) {
    append(&fixed, sizeof fixed);
    return *this;
  }
  NetlinkRequest& attribute(std::uint16_t type, const void* data, std::size_t size);
  NetlinkRequest& attributeU32(std::uint16_t type, std::uint32_t value) {
    return attribute(type, &value, sizeof value);
  }
  // With its terminating NUL, as the kernel's string policies expect.
  NetlinkRequest& attributeString(std::uint16_t type, const std::string& value) {
    return attribute(type, value.c_str(), value.size() + 1);
  }

  std::uint16_t type() const { return type_; }
  // The whole message as sent.
  std::vector<std::uint8_t> bytes(std::uint16_t extra_flags, std::uint32_t seq) const;

 private:
  void append(const void* data, std::size_t size);

  std::uint16_t type_;
  std::uint16_t flags_;
  std::vector<std::uint8_t> body_;  // aligned to NLMSG_ALIGNTO after each part
};

class NetlinkSocket {
 public:
  // Opens the socket; error() says why when it could not.
  explicit NetlinkSocket(int protocol);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Empty when the socket is open.
  std::error_code error() const { return open_error_; }

  // Asks the kernel to check dump requests strictly and to apply their
  // filters (NETLINK_GET_STRICT_CHK, Linux 4.20 on). Without it a filter
  // attribute may be ignored, so callers filter the answer themselves too.
  void checkStrictly();

  // Sends the request with NLM_F_DUMP and hands each record of the answer to
  // on_message, in order, until the kernel's NLMSG_DONE. An NLMSG_ERROR, a
  // failed or truncated receive and a timeout end it with an error.
  using OnMessage = std::function<void(const nlmsghdr*)>;
  std::error_code dump(const NetlinkRequest& request, const OnMessage& on_message);

  // Sends the request with NLM_F_ACK and hands each answer to on_message
  // until the acknowledgement; the kernel's refusal comes back as its errno.
  std::error_code ask(const NetlinkRequest& request, const OnMessage& on_message);

  // The same, keeping the answers' bytes as they came, each message whole
  // and aligned: what the parsers over a reply take.
  std::error_code dump(const NetlinkRequest& request, std::vector<std::uint8_t>& reply);
  std::error_code ask(const NetlinkRequest& request, std::vector<std::uint8_t>& reply);

 private:
  std::error_code exchange(const NetlinkRequest& request, std::uint16_t flags,
                           const OnMessage& on_message);

  int fd_ = -1;
  std::error_code open_error_;
  std::uint32_t seq_ = 0;
};

// The id of a generic netlink family from a CTRL_CMD_GETFAMILY answer.
std::optional<std::uint16_t> parseFamilyId(Bytes reply);

// Asks the generic netlink controller for the id of the named family
// ("nl80211"); the error is ENOENT when the kernel has no such family.
std::error_code genericFamilyId(NetlinkSocket& generic, const std::string& name, std::uint16_t& id);

}  // namespace zandrel::netinfo
