/*
 * Measures latency by launching short HTTP exchanges at a steady pace, each on its own connection
 * and without waiting for the one before. run() sets the pace, launch() caps how many overlap, and
 * probeTask() files each result under the phase it was launched in. The counters and samples have
 * no lock, so the work relies on the executor running one handler at a time.
 */
#include "load/prober.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio/task_failure.h"
#include "asio/tuple_token.h"
#include "load/http_exchange.h"

namespace zandrel::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxAnswer = 4096;
constexpr std::size_t kMaxRecent = 1024;

double msBetween(Instant from, Instant to) { return static_cast<double>((to - from).count()) / 1e6; }

}  // namespace

// A timeout is a sample, not a failure: the step that ran out is given the full limit. With a
// timeout of 1000 ms, a connect that never finishes gives 1000 for both times.
asio::awaitable<ProbeOutcome> probeOnce(ProbeTarget target, std::chrono::milliseconds timeout, const Clock& clock) {
  ProbeOutcome out;
  const double limit_ms = static_cast<double>(timeout.count());
  const Exchange x = co_await exchange(target.endpoint, requestText("GET", "/api/probe?close=1", target.host_port),
                                       timeout, kMaxAnswer, clock);
  if (x.connect_error) {
    if (x.timed_out) {
      out.times = ProbeTimes{limit_ms, limit_ms};
      out.timed_out = true;
    } else {
      out.error = "cannot connect: " + x.connect_error.message();
    }
    co_return out;
  }
  const double tcp_ms = msBetween(x.start, x.connected);
  const std::optional<ReplyHead>& head = x.reply.head;
  // Comes before the timing branches, so a refusal that arrives quickly is not counted as a good
  // latency.
  if (head && head->status != 200) {
    out.error = head->status == 0 ? "the answer is not HTTP" : "status " + std::to_string(head->status);
  } else if (x.first_bytes.isSet()) {
    // The answer began: its time is known, whatever became of the rest.
    out.times = ProbeTimes{tcp_ms, msBetween(x.written, x.first_bytes)};
  } else if (x.timed_out) {
    out.times = ProbeTimes{tcp_ms, limit_ms};
    out.timed_out = true;
  } else {
    out.error = x.reply.ec ? x.reply.ec.message() : "no answer";
  }
  co_return out;
}

Prober::Prober(asio::any_io_executor ex, ProbeTarget target, const Clock& clock, ProbeSettings settings)
    : ex_(ex), target_(std::move(target)), clock_(clock), settings_(settings), timer_(ex), settled_(Wakeup::make(ex)) {}

void Prober::stop() {
  // Set before the cancel, so that run() finds it when its wait wakes. Probes already in flight
  // are left to finish.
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
  // Counted before the task starts, so drain() cannot see zero while a launched probe has yet to
  // run. shared_from_this() needs the Prober to be owned by a shared_ptr.
  ++in_flight_;
  asio::co_spawn(ex_, probeTask(shared_from_this(), phase), ReportFailure{"zandrel-load"});
}

asio::awaitable<void> Prober::probeTask(std::shared_ptr<Prober> self, Phase phase) {
  ProbeOutcome o;
  try {
    // Exceptions become an error text here; one that escaped would skip the decrement below and
    // leave the in-flight count too high for good.
    o = co_await probeOnce(self->target_, self->settings_.timeout, self->clock_);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  if (--self->in_flight_ == 0) self->settled_->notify();
  if (!o.times) {
    ++self->failed_;
    if (self->first_error_.empty()) self->first_error_ = o.error;
    co_return;
  }
  if (phase == Phase::idle) {
    self->samples_.idle.add(*o.times);
  } else {
    self->samples_.loaded.add(*o.times);
    // Once full, new values are left out until takeRecent() empties the list; samples_ still gets
    // them.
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
    // With an interval of 100 ms, a launch due at 0 and a wake-up at 350, due is first 100, then
    // moves on by 2 * 100 + 100 to 400.
    if (due < now) due += (now - due) / self->settings_.interval * self->settings_.interval + self->settings_.interval;
    if (due >= end) break;
    self->timer_.expires_at(due);
    co_await self->timer_.async_wait(kTuple);
  }
  // Each probe ends by its own timeout, so the extra 500 ms is slack for the last one to report.
  co_await drain(self, self->settings_.timeout + std::chrono::milliseconds(500));
}

asio::awaitable<void> Prober::drain(std::shared_ptr<Prober> self, std::chrono::steady_clock::duration limit) {
  co_await waitFor(*self->settled_, [&self] { return self->in_flight_ == 0; }, limit);
}

}  // namespace zandrel::load
