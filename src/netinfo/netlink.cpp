/*
 * Builds netlink requests and runs them against the kernel, one exchange at a time. A request
 * collects aligned parts in a body and gets its header only when exchange asks for its bytes,
 * since the sequence number and part of the flags belong to the exchange. Both dump and ask end up
 * in exchange, which sends, then receives datagrams and filters messages until the ending that its
 * flag calls for. The overloads that take a vector keep the messages in the layout MessageRange
 * walks, and genericFamilyId uses one to look up the id that generic netlink requests need as
 * their type.
 */
#include "netinfo/netlink.h"

#include <linux/genetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel::netinfo {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// NLMSG_OK with its comparisons' signedness spelled out.
bool messageFits(const nlmsghdr* h, int left) {
  // The size test comes first, since nlmsg_len may only be read once a whole header is there; it
  // also rules out a negative left before the cast to unsigned.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

void keep(std::vector<std::uint8_t>& reply, const nlmsghdr* h) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(h);
  reply.insert(reply.end(), begin, begin + h->nlmsg_len);
  // Zero padding puts the next message on a 4-byte boundary: a 21-byte message takes 24 bytes.
  reply.resize(NLMSG_ALIGN(reply.size()));
}

}  // namespace

NetlinkRequest& NetlinkRequest::attribute(std::uint16_t type, const void* data, std::size_t size) {
  nlattr h{};
  // Counts header and value but not the padding: a 6-byte address gives 10, while the body grows
  // by 12.
  h.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  h.nla_type = type;
  append(&h, sizeof h);
  append(data, size);
  return *this;
}

void NetlinkRequest::append(const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  body_.insert(body_.end(), begin, begin + size);
  body_.resize(NLMSG_ALIGN(body_.size()));
}

std::vector<std::uint8_t> NetlinkRequest::bytes(std::uint16_t extra_flags,
                                                std::uint32_t seq) const {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body_.size());
  h.nlmsg_type = type_;
  h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags_ | extra_flags);
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(h.nlmsg_len);
  std::memcpy(out.data(), &h, sizeof h);
  if (!body_.empty()) std::memcpy(out.data() + NLMSG_HDRLEN, body_.data(), body_.size());
  return out;
}

NetlinkSocket::NetlinkSocket(int protocol)
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
  if (fd_ < 0) {
    open_error_ = lastError();
    return;
  }
  // Applies to each recvmsg; when it runs out, exchange returns EAGAIN.
  timeval limit{2, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void NetlinkSocket::checkStrictly() {
  if (fd_ < 0) return;
  int on = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
}

std::error_code NetlinkSocket::dump(const NetlinkRequest& request, const OnMessage& on_message) {
  return exchange(request, NLM_F_DUMP, on_message);
}

std::error_code NetlinkSocket::ask(const NetlinkRequest& request, const OnMessage& on_message) {
  return exchange(request, NLM_F_ACK, on_message);
}

std::error_code NetlinkSocket::dump(const NetlinkRequest& request,
                                    std::vector<std::uint8_t>& reply) {
  reply.clear();
  return dump(request, [&](const nlmsghdr* h) { keep(reply, h); });
}

std::error_code NetlinkSocket::ask(const NetlinkRequest& request,
                                   std::vector<std::uint8_t>& reply) {
  reply.clear();
  return ask(request, [&](const nlmsghdr* h) { keep(reply, h); });
}

std::error_code NetlinkSocket::exchange(const NetlinkRequest& request, std::uint16_t flags,
                                        const OnMessage& on_message) {
  if (fd_ < 0) return open_error_;
  // A fresh number per exchange lets the loop below drop late answers to an earlier one that timed
  // out.
  const std::uint32_t seq = ++seq_;
  const std::vector<std::uint8_t> out = request.bytes(flags, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return lastError();

  // Reused for each datagram, so the pointer given to on_message holds only during that call.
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
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return std::make_error_code(std::errc::connection_aborted);
    if (msg.msg_flags & MSG_TRUNC) return std::make_error_code(std::errc::message_size);
    if (from.nl_pid != 0) continue;  // not from the kernel
    int left = static_cast<int>(n);
    // NLMSG_NEXT takes the padded length off left, which may go below zero after the last message;
    // messageFits then ends the loop.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); messageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE && (flags & NLM_F_DUMP)) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err{};
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
          std::memcpy(&err.error, NLMSG_DATA(h), sizeof(int));
        // Zero acknowledges an ask; in a dump it is unexpected and becomes EPROTO. A refusal
        // arrives negated, so -2 returns as errno 2, ENOENT.
        if (err.error == 0 && !(flags & NLM_F_DUMP)) return {};  // the acknowledgement
        return {err.error < 0 ? -err.error : EPROTO, std::system_category()};
      }
      // Must follow the two tests above, because NLMSG_DONE and NLMSG_ERROR also lie below
      // NLMSG_MIN_TYPE.
      if (h->nlmsg_type < NLMSG_MIN_TYPE) continue;  // NLMSG_NOOP, NLMSG_OVERRUN
      on_message(h);
    }
  }
}

std::optional<std::uint16_t> parseFamilyId(Bytes reply) {
  for (const NetlinkMessage& m : MessageRange(reply)) {
    if (m.type != GENL_ID_CTRL) continue;
    auto genl = headerOf<genlmsghdr>(m.payload);
    if (!genl || genl->cmd != CTRL_CMD_NEWFAMILY) continue;
    for (const NetlinkAttribute& a : attributesAfter(m.payload, GENL_HDRLEN))
      if (a.type == CTRL_ATTR_FAMILY_ID)
        if (auto id = attributeValue<std::uint16_t>(a)) return id;
  }
  return std::nullopt;
}

std::error_code genericFamilyId(NetlinkSocket& generic, const std::string& name,
                                std::uint16_t& id) {
  genlmsghdr genl{};
  genl.cmd = CTRL_CMD_GETFAMILY;
  genl.version = 1;
  NetlinkRequest request(GENL_ID_CTRL, 0);
  request.header(genl).attributeString(CTRL_ATTR_FAMILY_NAME, name);
  std::vector<std::uint8_t> reply;
  if (std::error_code ec = generic.ask(request, reply)) return ec;
  auto found = parseFamilyId(reply);
  // The kernel acknowledged but sent no usable id; the caller's id is left as it was.
  if (!found) return std::make_error_code(std::errc::protocol_error);
  id = *found;
  return {};
}

}  // namespace zandrel::netinfo
