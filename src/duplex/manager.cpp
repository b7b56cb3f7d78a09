/*
 * Takes one session at a time from running, through any interruptions, to stopped, and turns its
 * byte reports into rates, averages, a timeline and a series. Stream calls keep the counters and
 * instants up to date; the periodic monitorTick derives rates from them and detects stalls and
 * interruptions, which a later byte report or a newly opened stream ends. start resets the
 * session's fields before it launches the monitor, and stop takes a last sample before it fires
 * the end signal. Slow work in a tick runs between two locked parts, so the session id is compared
 * again afterwards.
 */
#include "duplex/manager.h"

#include <algorithm>
#include <utility>

#include "cfg/limits.h"
#include "common/units.h"

namespace zandrel::duplex {

namespace {

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "duplex"; }
  std::string message(int e) const override {
    switch (static_cast<Error>(e)) {
      case Error::threads_out_of_range:
        return "threads must be between 1 and " + std::to_string(limits::kMaxThreads);
      case Error::test_already_running:
        return "test already running";
      case Error::session_not_found:
        return "session not found";
    }
    return "unknown error";
  }
};

std::int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

const std::error_category& errorCategory() {
  // Error codes compare their category by address, so there has to be exactly one instance. Being
  // built on first use, it is also ready when ErrTestAlreadyRunning is initialised at namespace
  // scope.
  static const ErrorCategory kCategory;
  return kCategory;
}

std::error_code make_error_code(Error e) { return {static_cast<int>(e), errorCategory()}; }

const std::error_code ErrTestAlreadyRunning = make_error_code(Error::test_already_running);

std::error_code validateThreads(std::int64_t threads) {
  if (threads < 1 || threads > limits::kMaxThreads) return make_error_code(Error::threads_out_of_range);
  return {};
}

const char* stateText(State s) {
  switch (s) {
    case State::idle:
      return "idle";
    case State::running:
      return "running";
    case State::interrupted:
      return "interrupted";
    case State::stopped:
      return "stopped";
  }
  return "idle";
}

Timeline::Timeline(std::size_t head, std::size_t tail) : head_max_(head), tail_max_(tail) {}

void Timeline::clear() {
  head_.clear();
  tail_.clear();
  tail_oldest_ = 0;
  dropped_ = 0;
}

// With a head of 2 and a tail of 3, events 1 to 7 leave 1, 2 in the head and 6, 7, 5 in the ring,
// with tail_oldest_ at 2 and two events dropped; copy() then gives 1, 2, 5, 6, 7.
void Timeline::append(Event e) {
  if (head_.size() < head_max_) {
    head_.push_back(std::move(e));
  } else if (tail_.size() < tail_max_) {
    tail_.push_back(std::move(e));
  } else {
    ++dropped_;
    // Without a tail the new event itself is the one dropped; going on would index an empty vector
    // and take a remainder by zero.
    if (tail_max_ == 0) return;
    tail_[tail_oldest_] = std::move(e);
    tail_oldest_ = (tail_oldest_ + 1) % tail_max_;
  }
}

std::vector<Event> Timeline::copy() const {
  std::vector<Event> out;
  out.reserve(size());
  out.insert(out.end(), head_.begin(), head_.end());
  // Until the ring has wrapped, tail_oldest_ is 0 and the second of the two tail inserts is empty.
  const auto oldest = tail_.begin() + static_cast<std::ptrdiff_t>(tail_oldest_);
  out.insert(out.end(), oldest, tail_.end());
  out.insert(out.end(), tail_.begin(), oldest);
  return out;
}

Manager::Manager(Clock& clock, Duration idle_timeout, RandomFill random, std::int64_t max_streams)
    : clock_(clock),
      idleTimeout_(idle_timeout),
      random_(random),
      max_streams_(max_streams),
      stream_slots_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

void Manager::setMonitorLauncher(MonitorLauncher launcher) {
  MutexLock lock(mu_);
  launcher_ = std::move(launcher);
}

void Manager::setCpuProbe(CpuProbe probe) {
  MutexLock lock(mu_);
  cpu_probe_ = std::move(probe);
}

StreamSlot Manager::reserveStream() {
  std::int64_t held = stream_slots_->load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads held, so the limit is tested again against the current count and
    // two callers cannot both take the last place. Relaxed order is enough, as the counter
    // publishes no other data.
    if (held >= max_streams_) return nullptr;
  } while (!stream_slots_->compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  // The deleter runs also when making the slot fails.
  return StreamSlot(stream_slots_.get(), [slots = stream_slots_](const void*) {
    slots->fetch_sub(1, std::memory_order_relaxed);
  });
}

std::int64_t Manager::streamSlotsHeld() const {
  return stream_slots_->load(std::memory_order_relaxed);
}

Duration Manager::tickPeriod() const {
  // The default 5 s gives 1667 ms, cut to 250 ms; a timeout of 90 ms gives 30 ms.
  return std::clamp<Duration>(idleTimeout_ / 3, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(250));
}

std::error_code Manager::start(std::int64_t threads, Session* out) {
  if (auto ec = validateThreads(threads)) return ec;
  MonitorLauncher launch;
  SignalPtr done = OneShotSignal::make();
  {
    MutexLock lock(mu_);
    if (auto ec = startLocked(threads, done, out)) return ec;
    launch = launcher_;
  }
  // Outside the lock: the launcher may run the monitor's first steps at
  // once. A stop that came in between has fired done, and the monitor then
  // ends at once.
  if (launch) launch(std::move(done));
  return {};
}

std::error_code Manager::startLocked(std::int64_t threads, const SignalPtr& done, Session* out) {
  if (state_ == State::running || state_ == State::interrupted) return ErrTestAlreadyRunning;

  const Instant now = clock_.now();
  if (!id_.empty()) {  // the previous session, stopped: its series stays readable
    // This must come before the resets below: seriesLocked reads the same fields they clear. The
    // old session's times do not shift with now, because a stopped session is measured up to
    // stoppedAt_.
    finished_.push_back(seriesLocked(now));
    while (finished_.size() > limits::kFinishedSessionsKept) finished_.pop_front();
  }
  series_.clear();
  rtt_ = RttFigures{};
  dl_.limits = LimitTally{};
  ul_.limits = LimitTally{};
  last_cpu_.reset();
  last_cpu_at_ = Instant::unset();
  id_ = randomID(now, random_);
  threads_ = threads;
  state_ = State::running;
  startedAt_ = now;
  stoppedAt_ = Instant::unset();
  lastActive_ = now;
  activeStreams_ = 0;
  interrupted_ = stalledAt_ = lastClosed_ = Instant::unset();
  totalOutage_ = Duration(0);
  download_ = upload_ = 0;
  // Follows the zeroing of the byte counts, which it copies as the base of the first sample.
  rebaseLocked(now);
  dlMbps_ = ulMbps_ = lastDLMbps_ = lastULMbps_ = peakDL_ = peakUL_ = 0;
  events_.clear();
  // The last rates have to be zero by now, since the event copies them and would otherwise show
  // the previous session's.
  appendEventLocked("started", now, Duration(0));
  ctx_ = done;

  if (out) *out = Session{id_, threads_};
  return {};
}

std::error_code Manager::stop(std::string_view id) {
  MutexLock lock(mu_);
  if (id_.empty() || id != id_) return make_error_code(Error::session_not_found);
  if (state_ == State::stopped) return {};

  const Instant now = clock_.now();
  // An interruption still open is closed into the total here. snapshotLocked subtracts an open one
  // only in the interrupted state, so the change to stopped below keeps it from being counted
  // twice.
  if (state_ == State::interrupted && interrupted_.isSet()) totalOutage_ += now - interrupted_;
  // Sampling before the event is appended lets "stopped" carry the final rates.
  sampleLocked(now, download_, upload_);
  series_.record(now - startedAt_, download_, upload_, RttFigures{});
  state_ = State::stopped;
  stoppedAt_ = now;
  appendEventLocked("stopped", now, Duration(0));
  // Waiters' callbacks only post work; firing never blocks.
  if (ctx_) ctx_->fire();
  return {};
}

Snapshot Manager::snapshot() {
  MutexLock lock(mu_);
  return snapshotLocked(clock_.now());
}

Snapshot Manager::snapshotLocked(Instant now) const {
  Snapshot s;
  s.id = id_;
  s.state = stateText(state_);
  s.threads = threads_;
  s.active_streams = activeStreams_;
  s.download_bytes = download_;
  s.upload_bytes = upload_;
  s.download_mbps = dlMbps_;
  s.upload_mbps = ulMbps_;
  s.last_download_mbps = lastDLMbps_;
  s.last_upload_mbps = lastULMbps_;
  s.peak_download_mbps = peakDL_;
  s.peak_upload_mbps = peakUL_;
  s.events = events_.copy();
  s.events_dropped = events_.dropped();
  s.rtt_download_ms = rtt_.download_ms;
  s.rtt_upload_ms = rtt_.upload_ms;
  s.rtt_idle_ms = rtt_.idle_ms;
  LimitedBy limits{dl_.limits.shares(), ul_.limits.shares()};
  if (limits.download || limits.upload) s.limited_by = std::move(limits);

  if (startedAt_.isSet()) {
    const Instant end = state_ == State::stopped && stoppedAt_.isSet() ? stoppedAt_ : now;
    // Averages cover only the time without interruptions. At 20 s, with 3 s of ended outages and
    // another open since 18 s, the active time is 20 - 3 - 2 = 15 s, while elapsed_seconds still
    // says 20.
    Duration active = (end - startedAt_) - totalOutage_;
    if (state_ == State::interrupted && interrupted_.isSet()) active -= end - interrupted_;
    // Keeps the divisor above zero for a snapshot taken at the very instant of the start.
    active = std::max<Duration>(active, std::chrono::milliseconds(1));
    const double secs = toSeconds(active);
    s.average_download_mbps = mbps(static_cast<double>(download_), secs);
    s.average_upload_mbps = mbps(static_cast<double>(upload_), secs);
    s.started_at = formatTime(startedAt_);
    s.elapsed_seconds = toSeconds(end - startedAt_);
  }
  if (interrupted_.isSet()) s.interrupted_at = formatTime(interrupted_);
  return s;
}

bool Manager::validSession(std::string_view id) {
  MutexLock lock(mu_);
  return liveLocked(id);
}

SignalPtr Manager::sessionDone(std::string_view id) {
  MutexLock lock(mu_);
  // A stopped session still matches here, and its signal has been fired by stop(), so a late
  // caller ends at once just as one with a foreign id does.
  if (ctx_ && !id_.empty() && id == id_) return ctx_;
  return OneShotSignal::fired();
}

bool Manager::liveLocked(std::string_view id) const {
  return (state_ == State::running || state_ == State::interrupted) && !id.empty() && id == id_;
}

void Manager::streamOpened(std::string_view id) {
  MutexLock lock(mu_);
  if (!liveLocked(id)) return;
  const Instant now = clock_.now();
  ++activeStreams_;
  // A stream that opens within the threshold cancels the interruption the next ticks would have
  // declared.
  lastClosed_ = Instant::unset();
  if (state_ != State::interrupted) return;

  // Counted from the last close, not from the tick that noticed it: closed at 10.0 s, declared at
  // 10.5 s and reopened at 12.0 s is an outage of 2 s.
  const Duration outage = now - interrupted_;
  totalOutage_ += outage;
  appendEventLocked("resumed", now, outage);
  interrupted_ = Instant::unset();
  state_ = State::running;
  // Without this the outage would count as idle time, and the next tick could report a stall
  // before the new stream had a chance to send.
  lastActive_ = now;
  // The interruption never enters a rate.
  rebaseLocked(now);
}

void Manager::streamClosed(std::string_view id) {
  MutexLock lock(mu_);
  if (!liveLocked(id)) return;
  if (activeStreams_ > 0) --activeStreams_;
  if (activeStreams_ == 0 && state_ == State::running) lastClosed_ = clock_.now();
}

void Manager::addBytes(std::string_view id, std::int64_t download, std::int64_t upload) {
  MutexLock lock(mu_);
  if (!liveLocked(id)) return;
  const Instant now = clock_.now();
  if (stalledAt_.isSet()) [[unlikely]] {
    appendEventLocked("flow_resumed", now, now - stalledAt_);
    stalledAt_ = Instant::unset();
    // The next sample counts this report over the time since it.
    rebaseLocked(now);
  }
  download_ += download;
  upload_ += upload;
  lastActive_ = now;
}

std::pair<std::string, std::vector<StreamReadings>> Manager::collectReadings() {
  std::string id;
  {
    // The id is copied and the lock released before the board is asked, because the board has its
    // own mutex and the two are never held together.
    MutexLock lock(mu_);
    if (state_ != State::running && state_ != State::interrupted) return {};
    id = id_;
  }
  return {id, reading_board_.collect(id)};
}

bool Manager::hostStarvedLocked(const std::optional<ThreadTimes>& cpu, Instant t) {
  // The first tick of a session has no earlier probe and so reports no shortage. A failed probe is
  // stored as well, which leaves the tick after it without a base too.
  const bool starved = cpu && last_cpu_ && last_cpu_at_.isSet() &&
                       hostStarved(*last_cpu_, *cpu, toSeconds(t - last_cpu_at_));
  last_cpu_ = cpu;
  last_cpu_at_ = t;
  return starved;
}

void Manager::tallyLimitsLocked(const std::vector<StreamReadings>& streams, bool host_starved) {
  for (const StreamReadings& s : streams) {
    if (s.before.at_ns == 0 || s.after.at_ns <= s.before.at_ns) continue;  // no interval yet
    const double wall = static_cast<double>(s.after.at_ns - s.before.at_ns) / 1e9;
    if (s.download) dl_.limits.addSending(s.before.counters, s.after.counters, wall, host_starved);
    if (s.upload) ul_.limits.addReceiving(s.before.counters, s.after.counters, wall, host_starved);
  }
  // One call per tick, after all its streams: four streams with 0.25 s each add 0.25 s of covered
  // time, not 1 s.
  dl_.limits.endRound();
  ul_.limits.endRound();
}

void Manager::streamPeer(std::string_view id, const std::string& client_ip, const std::string& server_ip) {
  Instant started;
  {
    MutexLock lock(mu_);
    if (!liveLocked(id)) return;
    started = startedAt_;
  }
  radio_.noteClient(id, started, client_ip, server_ip);
}

void Manager::monitorTick(Instant t) {
  // The byte counts of the sample at t are the ones at t: what the streams
  // count while the kernel is asked below belongs to the next sample.
  CpuProbe probe;
  std::int64_t download_at_t = 0;
  std::int64_t upload_at_t = 0;
  std::string id_at_t;
  {
    MutexLock lock(mu_);
    probe = cpu_probe_;
    download_at_t = download_;
    upload_at_t = upload_;
    id_at_t = id_;
  }
  auto [rtt_id, streams] = collectReadings();
  RttFigures rtt = aggregateRtt(streams);
  RadioFigures radio = radio_.sample(rtt_id, t);  // outside mu_: it may ask the kernel
  const std::optional<ThreadTimes> cpu = probe ? probe() : std::nullopt;  // files: outside the lock
  MutexLock lock(mu_);
  if (state_ != State::running && state_ != State::interrupted) return;
  // The readings and the byte counts carry separate ids because they were taken at different
  // moments: a session that started between the two matches rtt_id but not id_at_t, and only its
  // byte counts need replacing.
  if (rtt_id != id_) {  // a new session started in between
    rtt = RttFigures{};
    radio = RadioFigures{};
    streams.clear();
  }
  tallyLimitsLocked(streams, hostStarvedLocked(cpu, t));
  // A figure missing from this tick leaves the last known one in the snapshot, whereas the series
  // gets only what this tick measured.
  if (rtt.download_ms) rtt_.download_ms = rtt.download_ms;
  if (rtt.upload_ms) rtt_.upload_ms = rtt.upload_ms;
  if (rtt.idle_ms) rtt_.idle_ms = rtt.idle_ms;
  if (id_at_t != id_) {  // counts from before the session's start
    download_at_t = download_;
    upload_at_t = upload_;
  }
  series_.record(t - startedAt_, download_at_t, upload_at_t, rtt, radio);
  // An interrupted session still gets its series points, but no rate sample, so its last rates
  // stay as they were.
  if (state_ != State::running) return;
  sampleLocked(t, download_at_t, upload_at_t);

  // The stall is dated back to the last activity: with a 5 s timeout and the last bytes at 12 s, a
  // tick at 17 s logs it at 12 s. stalledAt_ stays set until bytes arrive, which keeps later ticks
  // from logging it again.
  if (activeStreams_ > 0 && !stalledAt_.isSet() && t - lastActive_ >= idleTimeout_) {
    stalledAt_ = lastActive_;
    appendEventLocked("stalled", lastActive_, Duration(0));
  }
  if (activeStreams_ == 0 && lastClosed_.isSet() && t - lastClosed_ >= kInterruptionThreshold) {
    state_ = State::interrupted;
    interrupted_ = lastClosed_;
    // A stall in progress is absorbed by the interruption; left set, the first bytes after the
    // resumption would log a "flow_resumed" as well.
    stalledAt_ = Instant::unset();
    appendEventLocked("interrupted", lastClosed_, Duration(0));
    lastClosed_ = Instant::unset();
  }
}

void Manager::sampleLocked(Instant t, std::int64_t download, std::int64_t upload) {
  // A repeated or earlier instant would make the window zero or negative, and is ignored.
  if (t - lastSample_ <= Duration(0)) return;
  // A window shorter than a tick (the stop's, or the one after a late tick)
  // reaches back to the sample before: byte reports come in steps, and one
  // step more or less in a short window reads as a rate the link never had.
  const bool short_window = t - lastSample_ < tickPeriod();
  // With a 250 ms tick, samples at 1.00 s and 1.25 s and a stop at 1.30 s, the rate is taken over
  // 1.00 to 1.30 s rather than the last 0.05 s.
  const Instant from = short_window ? prev_sample_ : lastSample_;
  const double dt = toSeconds(t - from);
  dlMbps_ = mbps(static_cast<double>(download - (short_window ? dl_.prev_bytes : lastDL_)), dt);
  ulMbps_ = mbps(static_cast<double>(upload - (short_window ? ul_.prev_bytes : lastUL_)), dt);
  if (dlMbps_ > 0) lastDLMbps_ = dlMbps_;
  if (ulMbps_ > 0) lastULMbps_ = ulMbps_;
  peakDL_ = std::max(peakDL_, dlMbps_);
  peakUL_ = std::max(peakUL_, ulMbps_);
  // The shift comes before lastDL_, lastUL_ and lastSample_ are overwritten, so the earlier
  // sample's count and instant stay a matching pair.
  dl_.prev_bytes = lastDL_;
  ul_.prev_bytes = lastUL_;
  prev_sample_ = lastSample_;
  lastDL_ = download;
  lastUL_ = upload;
  lastSample_ = t;
}

void Manager::rebaseLocked(Instant now) {
  // Both samples move together. If only the last one did, a short window right after a resumption
  // would reach back across the outage.
  prev_sample_ = lastSample_ = now;
  dl_.prev_bytes = lastDL_ = download_;
  ul_.prev_bytes = lastUL_ = upload_;
}

std::error_code Manager::series(std::string_view id, SeriesRecord* out) {
  MutexLock lock(mu_);
  if (!id_.empty() && (id.empty() || id == id_)) {
    *out = seriesLocked(clock_.now());
    return {};
  }
  for (const SeriesRecord& r : finished_) {
    // An empty id never matches here: it stands for the current session, handled above.
    if (!id.empty() && r.id == id) {
      *out = r;
      return {};
    }
  }
  return make_error_code(Error::session_not_found);
}

SeriesRecord Manager::seriesLocked(Instant now) const {
  SeriesRecord r;
  r.snapshot = snapshotLocked(now);
  r.id = id_;
  r.state = r.snapshot.state;
  r.threads = threads_;
  r.started_at = r.snapshot.started_at;
  r.interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(series_.interval()).count();
  r.points = series_.points();
  return r;
}

void Manager::appendEventLocked(const char* type, Instant at, Duration outage) {
  // The rates are those known at the call, even when at lies further back, as it does for
  // "stalled" and "interrupted". They are the last non-zero ones, so these events show the speed
  // before the flow ceased.
  events_.append(Event{type, formatTime(at), wholeMillis(outage), lastDLMbps_, lastULMbps_});
}

}  // namespace zandrel::duplex
