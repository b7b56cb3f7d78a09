#include "load/prober.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "asio/task_failure.h"
#include "load/http_reply.h"

namespace zandrel::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxAnswer = 4096;
constexpr std::size_t kMaxRecent = 1024;

// The connection of one probe, shared with its timer's handler, which may
// run after the probe has ended.
struct ProbeConnection {
  explicit ProbeConnection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  bool timed_out = false;
};

void closeAtTimeout(std::shared_ptr<ProbeConnection> c, boost::system::error_code ec) {
  if (ec) return;  // cancelled: the probe ended in time
  c->timed_out = true;
  boost::system::error_code ignored;
  c->socket.close(ignored);
}

double msSince(const Clock& clock, Instant from) {
  return static_cast<double>((clock.now() - from).count()) / 1e6;
}

}  // namespace

asio::awaitable<ProbeOutcome> probeOnce(ProbeTarget target, std::chrono::milliseconds timeout, const Clock& clock) {
  ProbeOutcome out;
  const double limit_ms = static_cast<double>(timeout.count());
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<ProbeConnection>(ex);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait(std::bind(closeAtTimeout, conn, std::placeholders::_1));

  const Instant start = clock.now();
  auto [cec] = co_await conn->socket.async_connect(target.endpoint, kTuple);
  if (cec) {
    if (conn->timed_out) {
      out.times = ProbeTimes{limit_ms, limit_ms};
      out.timed_out = true;
    } else {
      out.error = "cannot connect: " + cec.message();
    }
    co_return out;
  }
  const double tcp_ms = msSince(clock, start);

  const std::string request = "GET /api/probe?close=1 HTTP/1.1\r\nHost: " + target.host_port +
                              "\r\nUser-Agent: zandrel-load\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(conn->socket, asio::buffer(request), kTuple);
  const Instant written = clock.now();
  std::optional<double> http_ms;
  std::string raw;
  std::optional<ReplyHead> head;
  char buf[1024];
  boost::system::error_code ec = wec;
  while (!ec) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn->socket.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0 && !http_ms) http_ms = msSince(clock, written);
    raw.append(buf, n);
    if (!head) head = parseReplyHead(raw);
    if (head) {
      auto len = head->contentLength();
      if (head->status == 0 || (len && raw.size() >= head->size + *len)) break;
    }
    if (raw.size() > kMaxAnswer) break;
  }
  timer.cancel();
  boost::system::error_code ignored;
  conn->socket.close(ignored);

  if (head && head->status != 200) {
    out.error = head->status == 0 ? "the answer is not HTTP" : "status " + std::to_string(head->status);
  } else if (http_ms) {
    // The answer began: its time is known, whatever became of the rest.
    out.times = ProbeTimes{tcp_ms, *http_ms};
  } else if (conn->timed_out) {
    out.times = ProbeTimes{tcp_ms, limit_ms};
    out.timed_out = true;
  } else {
    out.error = ec ? ec.message() : "no answer";
  }
  co_return out;
}

Prober::Prober(asio::any_io_executor ex, ProbeTarget target, const Clock& clock, ProbeSettings settings)
    : ex_(ex), target_(std::move(target)), clock_(clock), settings_(settings), timer_(ex) {}

void Prober::stop() {
  stopped_ = true;
  timer_.cancel();
}

std::vector<double> Prober::takeRecent() {
  std::vector<double> out;
  out.swap(recent_);
  return out;
}

void Prober::launch(Phase phase) {
  if (in_flight_ >= settings_.max_in_flight) {
    ++skipped_;
    return;
  }
  ++in_flight_;
  asio::co_spawn(ex_, probeTask(shared_from_this(), phase), ReportFailure{"zandrel-load"});
}

asio::awaitable<void> Prober::probeTask(std::shared_ptr<Prober> self, Phase phase) {
  ProbeOutcome o;
  try {
    o = co_await probeOnce(self->target_, self->settings_.timeout, self->clock_);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  --self->in_flight_;
  if (!o.times) {
    ++self->failed_;
    if (self->first_error_.empty()) self->first_error_ = o.error;
    co_return;
  }
  if (phase == Phase::idle) {
    self->samples_.idle.add(*o.times);
  } else {
    self->samples_.loaded.add(*o.times);
    if (self->recent_.size() < kMaxRecent) self->recent_.push_back(o.times->latency());
  }
}

asio::awaitable<void> Prober::run(std::shared_ptr<Prober> self, Phase phase,
                                  std::chrono::steady_clock::duration length) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + length;
  auto due = start;
  while (!self->stopped_ && due < end) {
    self->launch(phase);
    // The next launch on the grid from the start; a late wake-up skips the
    // launches it missed rather than bunching them.
    const auto now = std::chrono::steady_clock::now();
    due += self->settings_.interval;
    if (due < now) due += (now - due) / self->settings_.interval * self->settings_.interval + self->settings_.interval;
    if (due >= end) break;
    self->timer_.expires_at(due);
    co_await self->timer_.async_wait(kTuple);
  }
  co_await drain(self, self->settings_.timeout + std::chrono::milliseconds(500));
}

asio::awaitable<void> Prober::drain(std::shared_ptr<Prober> self, std::chrono::steady_clock::duration limit) {
  asio::steady_timer wait(self->ex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (self->in_flight_ > 0 && std::chrono::steady_clock::now() < deadline) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(kTuple);
  }
}

}  // namespace zandrel::load
