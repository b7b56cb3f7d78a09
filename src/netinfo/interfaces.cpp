/*
 * Lists the host's interfaces through two netlink dumps on one socket, links first and then
 * addresses. dump sends a request and feeds the matching replies to a callback; the callbacks in
 * listInterfaces fill two maps keyed by interface index, which are joined at the end. A failed
 * link dump fails the whole listing, while a failed address dump only leaves the address lists
 * empty. firstCarrying searches such a list.
 */
#include "netinfo/interfaces.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>

#include "netinfo/address_text.h"

namespace zandrel::netinfo {

namespace {

// Closes the descriptor on each return path of listInterfaces. Copying is deleted because two
// owners would close the same number twice; a negative one, from a failed socket call, is left
// alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one dump request and hands every reply message to on_message.
// False when the socket fails or the kernel reports an error.
bool dump(int fd, std::uint16_t type, std::uint32_t seq, const void* body, std::size_t body_len,
          const std::function<void(const nlmsghdr*)>& on_message) {
  // Sized for the larger of the two bodies sent: ifinfomsg has 16 bytes and ifaddrmsg 8, so with
  // the 16-byte header nlmsg_len is 32 or 24. A larger body would make the memcpy below write past
  // the array.
  std::array<char, NLMSG_SPACE(sizeof(ifinfomsg))> request{};
  auto* hdr = reinterpret_cast<nlmsghdr*>(request.data());
  hdr->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
  hdr->nlmsg_type = type;
  hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  hdr->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(hdr), body, body_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), hdr->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return false;

  std::vector<char> storage(64 * 1024);
  char* buf = storage.data();
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, storage.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    // An expired receive limit, set by listInterfaces, also arrives here, as EAGAIN, and fails the
    // dump. It bounds each wait, not the dump as a whole.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A truncated datagram has lost messages, so going on would return an incomplete list as if it
    // were whole.
    if (n == 0 || (msg.msg_flags & MSG_TRUNC)) return false;
    if (from.nl_pid != 0) continue;  // not from the kernel
    int left = static_cast<int>(n);
    // NLMSG_OK compares the unsigned nlmsg_len with the signed remainder,
    // which clang (unlike g++) reports inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_seq != seq) continue;
      // A dump may span several datagrams; only NLMSG_DONE ends it with success, so the outer loop
      // keeps receiving until then.
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      on_message(h);
    }
  }
}

}  // namespace

std::optional<std::vector<InterfaceAddresses>> listInterfaces() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers at once; the limit guards against a stuck socket.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  std::map<int, InterfaceAddresses> by_index;
  ifinfomsg link_req{};
  link_req.ifi_family = AF_UNSPEC;
  bool links_ok =
      dump(fd.get(), RTM_GETLINK, 1, &link_req, sizeof link_req, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type != IFLA_IFNAME) continue;
          const char* name = static_cast<const char*>(RTA_DATA(a));
          std::size_t max = RTA_PAYLOAD(a);
          InterfaceAddresses& entry = by_index[info->ifi_index];
          entry.index = info->ifi_index;
          // strnlen drops the terminating NUL from the name and keeps the read within the payload
          // should there be none.
          entry.name.assign(name, strnlen(name, max));
        }
      });
  if (!links_ok) return std::nullopt;

  ifaddrmsg addr_req{};
  addr_req.ifa_family = AF_UNSPEC;
  std::map<int, std::vector<std::string>> addresses;
  bool addrs_ok =
      dump(fd.get(), RTM_GETADDR, 2, &addr_req, sizeof addr_req, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(IFA_PAYLOAD(h));
        const rtattr* local = nullptr;
        const rtattr* address = nullptr;
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == IFA_LOCAL) local = a;
          if (a->rta_type == IFA_ADDRESS) address = a;
        }
        // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
        const rtattr* own = local != nullptr ? local : address;
        if (own == nullptr) return;
        std::string text;
        // The length must match the family before the copy, 4 bytes for IPv4 and 16 for IPv6; an
        // address of another family or size is skipped.
        if (info->ifa_family == AF_INET && RTA_PAYLOAD(own) == 4) {
          std::array<std::uint8_t, 4> b;
          std::memcpy(b.data(), RTA_DATA(own), 4);
          text = canonicalIPv4(b);
        } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(own) == 16) {
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), RTA_DATA(own), 16);
          text = canonicalIPv6(b);
        } else {
          return;
        }
        addresses[static_cast<int>(info->ifa_index)].push_back(std::move(text));
      });

  std::vector<InterfaceAddresses> out;
  out.reserve(by_index.size());
  // Only indexes from the link dump reach the result, so an address whose interface appeared
  // between the two dumps is dropped. After a failed address dump, partly gathered addresses are
  // ignored.
  for (auto& [index, entry] : by_index) {  // std::map: ascending index
    if (addrs_ok) {
      auto it = addresses.find(index);
      if (it != addresses.end()) entry.addresses = std::move(it->second);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The returned pointer refers into the caller's vector and is valid only while that vector lives
// unchanged.
const InterfaceAddresses* firstCarrying(const std::vector<InterfaceAddresses>& interfaces,
                                        const std::string& address) {
  for (const InterfaceAddresses& itf : interfaces)
    for (const std::string& a : itf.addresses)
      if (a == address) return &itf;
  return nullptr;
}

}  // namespace zandrel::netinfo
