#include "load/stream_client.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "common/socket_discard.h"
#include "load/client_frames.h"
#include "load/congestion.h"
#include "load/download_reader.h"
#include "load/http_exchange.h"

namespace zandrel::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadBuffer = 262144;
constexpr std::size_t kMaxHead = 16384;
// A download frame's header: 2 bytes and a 64-bit length.
constexpr std::size_t kDownloadHeader = 10;

// The one upload message: header and payload, shared by every stream and
// never written to.
const std::array<std::uint8_t, 14> kUploadHeader = maskedBinaryHeader(kUploadMessage);
const std::vector<std::uint8_t> kUploadPayload(kUploadMessage, 0);

}  // namespace

std::uint64_t uploadPayloadOf(std::uint64_t wire) {
  const std::uint64_t frame = kUploadHeader.size() + kUploadMessage;
  const std::uint64_t rest = wire % frame;
  return wire / frame * kUploadMessage + (rest > kUploadHeader.size() ? rest - kUploadHeader.size() : 0);
}

StreamStats::~StreamStats() {
  if (probe_ >= 0) ::close(probe_);
}

void StreamStats::readProbeLocked() {
  if (probe_ < 0) return;
  // A write between the two loads of the counter makes the reading
  // unsound; try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t before = upload_wire.load(std::memory_order_acquire);
    int held = 0;
    if (::ioctl(probe_, SIOCOUTQ, &held) != 0 || held < 0) return;
    if (upload_wire.load(std::memory_order_acquire) != before) continue;
    const std::uint64_t out = before - std::min<std::uint64_t>(before, static_cast<std::uint64_t>(held));
    acked_ = std::max(acked_, uploadPayloadOf(out));
    return;
  }
}

std::uint64_t StreamStats::uploadAcked() {
  std::lock_guard<std::mutex> lock(mu_);
  readProbeLocked();
  return acked_;
}

std::optional<double> StreamStats::tcpRttMs() {
  std::lock_guard<std::mutex> lock(mu_);
  if (probe_ < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(probe_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_rtt == 0) return std::nullopt;
  return info.tcpi_rtt / 1000.0;
}

void StreamStats::setProbe(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (probe_ >= 0) ::close(probe_);
  probe_ = fd;
}

void StreamStats::closeProbe() {
  std::lock_guard<std::mutex> lock(mu_);
  readProbeLocked();
  if (probe_ >= 0) ::close(probe_);
  probe_ = -1;
}

class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  StreamClient(asio::io_context& reading, asio::io_context& writing, StreamPlan plan,
               std::shared_ptr<StreamStats> stats, std::shared_ptr<const RunFlags> flags)
      : socket(reading), writer(writing), plan(std::move(plan)), stats(std::move(stats)), flags(std::move(flags)) {}

  // The stream has ended: its phase says so, and the run is told.
  void ended() {
    stats->phase.store(StreamStats::ended, std::memory_order_release);
    tellRun();
  }
  // Any thread: the run looks at its streams' phases and pumps again.
  void tellRun() const {
    if (flags->changes) flags->changes->notify();
  }

  // On the reading context: ends the connection for both sockets.
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;  // the connection, read on the reading context
  tcp::socket writer;  // a duplicate of its descriptor, written on the writing context
  bool closed_here = false;  // closeStream() ended it: a cut-off message is expected
  const StreamPlan plan;
  const std::shared_ptr<StreamStats> stats;
  const std::shared_ptr<const RunFlags> flags;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBuffer);
  DownloadReader reader;
};

namespace {

// Runs one step of the reader and adds what it counted to the stream's figures.
template <class Step>
void countDownload(StreamClient& c, Step step) {
  const std::uint64_t before_bytes = c.reader.payloadBytes();
  const std::uint64_t before_msgs = c.reader.messages();
  step();
  c.stats->download_bytes.fetch_add(c.reader.payloadBytes() - before_bytes, std::memory_order_relaxed);
  c.stats->download_messages.fetch_add(c.reader.messages() - before_msgs, std::memory_order_relaxed);
}

void addDownload(StreamClient& c, std::span<const std::uint8_t> bytes) {
  countDownload(c, [&] { c.reader.consume(bytes); });
}

// Drops what the socket holds of the message under way and counts it, or
// waits until the socket has some. False, with ec, when the stream ended.
asio::awaitable<bool> dropDownload(StreamClient& c, boost::system::error_code& ec) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(c.reader.payloadLeft(), c.buffer.size()));
  const DiscardResult r = discardFromSocket(c.socket.native_handle(), std::span(c.buffer).first(want));
  if (r.moved > 0) countDownload(c, [&] { c.reader.skipPayload(r.moved); });
  if (r.error == EAGAIN) {
    std::tie(ec) = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
    co_return !ec;
  }
  if (r.eof) ec = asio::error::eof;
  if (r.error != 0) ec = boost::system::error_code(r.error, boost::system::system_category());
  co_return !ec;
}

// Writes whole upload messages until told to stop; counts every write, so
// that what the kernel holds can be told from what it has sent.
asio::awaitable<void> uploadPump(std::shared_ptr<StreamClient> c) {
  const std::size_t frame = kUploadHeader.size() + kUploadPayload.size();
  bool failed = false;
  while (!failed && !c->flags->stop_upload.load(std::memory_order_acquire) && c->writer.is_open()) {
    std::size_t done = 0;
    while (done < frame) {
      std::array<asio::const_buffer, 2> rest{
          asio::buffer(kUploadHeader) + done,
          asio::buffer(kUploadPayload) + (done > kUploadHeader.size() ? done - kUploadHeader.size() : 0)};
      auto [ec, n] = co_await c->writer.async_write_some(rest, kTuple);
      c->stats->upload_wire.fetch_add(n, std::memory_order_release);
      done += n;
      if (ec) {
        failed = true;
        break;
      }
    }
    if (done > kUploadHeader.size())
      c->stats->upload_bytes.fetch_add(done - kUploadHeader.size(), std::memory_order_relaxed);
    if (!failed) c->stats->upload_messages.fetch_add(1, std::memory_order_relaxed);
  }
  boost::system::error_code ignored;
  c->writer.close(ignored);
  c->stats->pumping.store(false, std::memory_order_release);
  c->tellRun();
}

void closeWriter(std::shared_ptr<StreamClient> s) {
  boost::system::error_code ignored;
  s->writer.close(ignored);
}

// Reads the upgrade answer; on success leaves the bytes after it in the
// reader. Returns the problem, or empty.
asio::awaitable<std::string> handshake(StreamClient& c) {
  std::string key = newSocketKey();
  std::string request = upgradeRequest(c.plan.host_port, c.plan.target, key);
  auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(request), kTuple);
  if (wec) co_return "upgrade failed: " + wec.message();
  const ReplyRead reply = co_await readReply(c.socket, ReplyLimits{kMaxHead, true});
  if (reply.too_long) co_return "upgrade failed: the answer is too long";
  if (!reply.head) co_return "upgrade failed: " + reply.ec.message();
  const std::string rest = reply.afterHead();
  std::string problem = checkUpgradeReply(*reply.head, rest, key);
  if (!problem.empty()) co_return problem;
  addDownload(c, std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return std::string();
}

// Opens the socket with the plan's congestion control; the problem, or empty.
std::string openSocket(StreamClient& c) {
  boost::system::error_code ec;
  c.socket.open(c.plan.endpoint.protocol(), ec);
  if (ec) return "cannot open a socket: " + ec.message();
  if (c.plan.congestion.empty()) return {};
  if (std::string why = setCongestion(c.socket.native_handle(), c.plan.congestion); !why.empty())
    return "cannot set the congestion control " + c.plan.congestion + ": " + why;
  return {};
}

asio::awaitable<void> streamMain(std::shared_ptr<StreamClient> c) {
  if (std::string problem = openSocket(*c); !problem.empty()) {
    c->stats->setProblem(problem);
    c->close();
    c->ended();
    co_return;
  }
  auto [cec] = co_await c->socket.async_connect(c->plan.endpoint, kTuple);
  if (cec) {
    c->stats->setProblem("cannot connect: " + cec.message());
    c->ended();
    co_return;
  }
  std::string problem = co_await handshake(*c);
  if (!problem.empty()) {
    c->stats->setProblem(problem);
    c->close();
    c->ended();
    co_return;
  }
  c->stats->upgraded.store(true, std::memory_order_release);
  c->stats->phase.store(StreamStats::open, std::memory_order_release);
  if (c->plan.upload) {
    boost::system::error_code aec;
    if (int probe = ::dup(c->socket.native_handle()); probe >= 0) c->stats->setProbe(probe);
    int fd = ::dup(c->socket.native_handle());
    if (fd >= 0) c->writer.assign(c->plan.endpoint.protocol(), fd, aec);
    if (fd < 0 || aec) {
      if (fd >= 0 && aec) ::close(fd);
      c->stats->setProblem("cannot start the upload: " + (aec ? aec.message() : std::string("dup failed")));
    } else {
      c->stats->pumping.store(true, std::memory_order_release);
      asio::co_spawn(c->writer.get_executor(), uploadPump(c), ReportFailure{"zandrel-load"});
    }
  }
  // The payload is only counted. Dropped, it leaves the kernel without a
  // copy, and at a message boundary no more than a header is read; copied,
  // every read fills as much of the buffer as the socket holds, as a
  // browser's reads do.
  boost::system::error_code ec;
  while (!c->reader.failed()) {
    if (c->plan.copy_download) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await c->socket.async_read_some(asio::buffer(c->buffer), kTuple);
      addDownload(*c, std::span(c->buffer.data(), n));
      if (ec) break;
      continue;
    }
    if (c->reader.payloadLeft() > 0) {
      if (!co_await dropDownload(*c, ec)) break;
      continue;
    }
    std::size_t n = 0;
    std::tie(ec, n) = co_await c->socket.async_read_some(asio::buffer(c->buffer.data(), kDownloadHeader), kTuple);
    addDownload(*c, std::span(c->buffer.data(), n));
    if (ec) break;
  }
  const bool expected = c->flags->finishing.load(std::memory_order_acquire) || c->closed_here;
  if (c->reader.failed()) {
    c->stats->setProblem(c->reader.error());
  } else if (!expected) {
    c->stats->setProblem(ec == asio::error::eof ? "cut: the server closed the connection"
                                                : "cut: " + ec.message());
  } else if (c->reader.payloadLeft() != 0) {
    c->stats->cut_at_end.store(true, std::memory_order_relaxed);
  }
  c->stats->closeProbe();
  c->close();
  asio::post(c->writer.get_executor(), std::bind(closeWriter, c));
  c->ended();
}

void closeOnExecutor(std::shared_ptr<StreamClient> s) {
  s->closed_here = true;
  s->close();
}

}  // namespace

std::shared_ptr<StreamClient> launchStream(asio::io_context& reading, asio::io_context& writing,
                                           StreamPlan plan, std::shared_ptr<StreamStats> stats,
                                           std::shared_ptr<const RunFlags> flags) {
  auto c = std::make_shared<StreamClient>(reading, writing, std::move(plan), std::move(stats), std::move(flags));
  asio::co_spawn(reading, streamMain(c), ReportFailure{"zandrel-load"});
  return c;
}

void closeStream(const std::shared_ptr<StreamClient>& s) {
  asio::post(s->socket.get_executor(), std::bind(closeOnExecutor, s));
  asio::post(s->writer.get_executor(), std::bind(closeWriter, s));
}

}  // namespace zandrel::load
