// The one test session of the process: its state machine, byte counters,
// rates and link timeline. Shared by the HTTP handlers, every stream and the
// session's monitor; every operation takes mu_ for its whole run (start()
// launches the monitor just after). The open-stream places are counted
// apart, without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cfg/limits.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/signal.h"
#include "common/thread_annotations.h"
#include "duplex/client_radio.h"
#include "duplex/host_cpu.h"
#include "duplex/limit_share.h"
#include "duplex/records.h"
#include "duplex/series.h"
#include "duplex/tcp_readings.h"

namespace zandrel::duplex {

enum class Error {
  threads_out_of_range = 1,  // "threads must be between 1 and 64"
  test_already_running,      // "test already running"
  session_not_found,         // "session not found"
};
const std::error_category& errorCategory();
std::error_code make_error_code(Error e);

// The error start() returns while a session is live; compare by identity.
extern const std::error_code ErrTestAlreadyRunning;

std::error_code validateThreads(std::int64_t threads);

// A session is live while "running" or "interrupted". A stall is no state of
// its own: it is a condition inside "running", shown only on the timeline.
enum class State { idle, running, interrupted, stopped };
const char* stateText(State s);

// No stream open for this long after the last close declares an interruption.
inline constexpr Duration kInterruptionThreshold = std::chrono::milliseconds(500);

// A session's timeline, bounded: the first `head` events and the latest
// `tail` ones are kept in order; those that fall out between the two are
// counted. Not synchronised: the Manager guards it.
class Timeline {
 public:
  explicit Timeline(std::size_t head = limits::kTimelineHead,
                    std::size_t tail = limits::kTimelineTail);

  void clear();
  void append(Event e);
  // The kept events, oldest first: the head, then the tail.
  std::vector<Event> copy() const;
  std::size_t size() const { return head_.size() + tail_.size(); }
  // Events appended since the last clear() that are no longer kept.
  std::int64_t dropped() const { return dropped_; }

 private:
  const std::size_t head_max_, tail_max_;
  std::vector<Event> head_;
  std::vector<Event> tail_;      // a ring once it holds tail_max_ events
  std::size_t tail_oldest_ = 0;  // index of the oldest event in tail_
  std::int64_t dropped_ = 0;
};

// One of the process's places for an open stream, taken before the upgrade
// and held until the stream has ended. Copies share the place; it is given
// back when the last copy goes, also after the Manager is gone.
using StreamSlot = std::shared_ptr<const void>;

class Manager {
 public:
  // Launches the session's monitor task; handed the session's end signal.
  // Called after mu_ is released, so it may call back into the manager; the
  // signal may have fired by then (a stop in between), and the monitor must
  // then end at once.
  using MonitorLauncher = std::function<void(SignalPtr done)>;

  // clock must outlive the manager. Any idle timeout is accepted; the tick
  // period keeps within 10 ms .. 250 ms whatever it is. random makes the
  // session ids (see randomID). max_streams bounds the slots of
  // reserveStream().
  explicit Manager(Clock& clock, Duration idle_timeout = std::chrono::seconds(5),
                   RandomFill random = systemRandom,
                   std::int64_t max_streams = limits::kMaxOpenStreams);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set once, before the first start(); without one no monitor runs.
  void setMonitorLauncher(MonitorLauncher launcher) EXCLUDES(mu_);

  // This process's threads' CPU times now (readThreadTimes), asked once a
  // monitor tick outside the lock: the limit verdict's sign of a host short
  // of CPU. Set once, before the first start(); without one (or when it
  // gives nothing) the host is never taken to be short of CPU.
  using CpuProbe = std::function<std::optional<ThreadTimes>()>;
  void setCpuProbe(CpuProbe probe) EXCLUDES(mu_);

  // Public operations (HTTP handlers).
  // On success fills *out and returns no error; the lock is not taken when the
  // count is out of range. ErrTestAlreadyRunning while a session is live.
  // The monitor is launched after the session is in place and mu_ released.
  std::error_code start(std::int64_t threads, Session* out) EXCLUDES(mu_);
  // "session not found" for an empty or foreign id; a second stop of the
  // same session succeeds and changes nothing.
  std::error_code stop(std::string_view id) EXCLUDES(mu_);
  // A record that shares nothing with the manager: encode it after the call.
  // Holds mu_ for a copy of the bounded timeline and a few fields.
  Snapshot snapshot() EXCLUDES(mu_);

  // Stream-side operations. Calls for another id, or for a session that is
  // not live, change nothing.
  bool validSession(std::string_view id) EXCLUDES(mu_);
  // The session's end signal; an already-fired one for a stale or foreign id.
  SignalPtr sessionDone(std::string_view id) EXCLUDES(mu_);
  void streamOpened(std::string_view id) EXCLUDES(mu_);
  void streamClosed(std::string_view id) EXCLUDES(mu_);
  // Hot path: one lock, one clock read, two additions.
  void addBytes(std::string_view id, std::int64_t download, std::int64_t upload) EXCLUDES(mu_);

  // The per-interval series of the session with this id, or of the current
  // (live, else latest) session when id is empty: the current one and the
  // kFinishedSessionsKept finished before it are kept. "session not found"
  // otherwise, and before the first start. Copied under mu_.
  std::error_code series(std::string_view id, SeriesRecord* out) EXCLUDES(mu_);

  // Where streams publish their TCP readings; read on every tick.
  ReadingBoard& readingBoard() { return reading_board_; }

  // A stream of the live session `id` came from client_ip to server_ip
  // (canonical address texts): the first names the session's client, whose
  // Wi-Fi figures the monitor samples for the series.
  void streamPeer(std::string_view id, const std::string& client_ip, const std::string& server_ip)
      EXCLUDES(mu_);
  // Where those figures come from.
  ClientRadio& clientRadio() { return radio_; }

  // A place for one more open stream, of any session; empty when
  // max_streams are held already. Exact under concurrent callers; no lock.
  StreamSlot reserveStream();
  // Places held now.
  std::int64_t streamSlotsHeld() const;

  // One monitor tick at instant t: the streams' RTT figures, the tally of
  // what limited each direction and the series while the session is live; then, only while "running", the sample, the
  // stall check and the interruption check. The reading board is read before
  // mu_ is taken.
  void monitorTick(Instant t) EXCLUDES(mu_);
  // idle timeout / 3, kept within 10 ms .. 250 ms.
  Duration tickPeriod() const;
  Duration idleTimeout() const { return idleTimeout_; }
  Clock& clock() const { return clock_; }

 private:
  std::error_code startLocked(std::int64_t threads, const SignalPtr& done, Session* out)
      REQUIRES(mu_);
  Snapshot snapshotLocked(Instant now) const REQUIRES(mu_);
  // The rate sample at t from the byte counts at t (`download`, `upload`).
  void sampleLocked(Instant t, std::int64_t download, std::int64_t upload) REQUIRES(mu_);
  // The last sample and the one before it become now, with the present counts.
  void rebaseLocked(Instant now) REQUIRES(mu_);
  bool liveLocked(std::string_view id) const REQUIRES(mu_);
  void appendEventLocked(const char* type, Instant at, Duration outage) REQUIRES(mu_);
  SeriesRecord seriesLocked(Instant now) const REQUIRES(mu_);
  // The live session's id and its streams' readings now; no id when none is live.
  std::pair<std::string, std::vector<StreamReadings>> collectReadings() EXCLUDES(mu_);
  // Adds each stream's counters since its previous reading to the tallies;
  // host_starved: the host was short of CPU since the previous tick.
  void tallyLimitsLocked(const std::vector<StreamReadings>& streams, bool host_starved) REQUIRES(mu_);
  // Whether the host was short of CPU between the previous probe and this
  // one at t; keeps this one for the next tick.
  bool hostStarvedLocked(const std::optional<ThreadTimes>& cpu, Instant t) REQUIRES(mu_);

  // What the manager keeps of one direction besides its named figures
  // (download_, lastDL_, dlMbps_, ... and their upload twins).
  struct Direction {
    std::int64_t prev_bytes = 0;  // the byte count at the sample before the last
    LimitTally limits;            // what held the direction back, this session
  };

  // Constant after construction.
  Clock& clock_;
  const Duration idleTimeout_;
  const RandomFill random_;
  const std::int64_t max_streams_;

  // Places held by open streams (reserveStream); shared with the slots,
  // which may outlive the manager. Atomic, not guarded by mu_.
  const std::shared_ptr<std::atomic<std::int64_t>> stream_slots_;

  // Each has its own mutex; never held together with mu_.
  ReadingBoard reading_board_;
  ClientRadio radio_;

  Mutex mu_;  // guards every field below
  MonitorLauncher launcher_ GUARDED_BY(mu_);
  CpuProbe cpu_probe_ GUARDED_BY(mu_);
  std::optional<ThreadTimes> last_cpu_ GUARDED_BY(mu_);  // the probe at the previous tick
  Instant last_cpu_at_ GUARDED_BY(mu_);                  // when it was asked
  std::string id_ GUARDED_BY(mu_);            // current or last session, or empty
  std::int64_t threads_ GUARDED_BY(mu_) = 0;  // count given to the last start; reported only
  State state_ GUARDED_BY(mu_) = State::idle;
  Instant startedAt_ GUARDED_BY(mu_);
  Instant stoppedAt_ GUARDED_BY(mu_);         // unset while a session is live
  Instant lastActive_ GUARDED_BY(mu_);        // last byte report, start or resumption
  std::int64_t activeStreams_ GUARDED_BY(mu_) = 0;  // never below 0
  Instant interrupted_ GUARDED_BY(mu_);       // kept by a stop
  Instant stalledAt_ GUARDED_BY(mu_);         // start of the stall in progress
  Instant lastClosed_ GUARDED_BY(mu_);        // count fell to 0 while running
  Duration totalOutage_ GUARDED_BY(mu_){0};   // ended interruptions
  std::int64_t download_ GUARDED_BY(mu_) = 0;  // host to browser, bytes
  std::int64_t upload_ GUARDED_BY(mu_) = 0;    // browser to host, bytes
  std::int64_t lastDL_ GUARDED_BY(mu_) = 0;    // download_ at the last sample or re-base
  std::int64_t lastUL_ GUARDED_BY(mu_) = 0;    // upload_ at the last sample or re-base
  Instant lastSample_ GUARDED_BY(mu_);         // time of the last sample or re-base
  Instant prev_sample_ GUARDED_BY(mu_);        // the sample before the last: a short window's start
  double dlMbps_ GUARDED_BY(mu_) = 0;
  double ulMbps_ GUARDED_BY(mu_) = 0;
  double lastDLMbps_ GUARDED_BY(mu_) = 0;  // last non-zero download sample
  double lastULMbps_ GUARDED_BY(mu_) = 0;  // last non-zero upload sample
  double peakDL_ GUARDED_BY(mu_) = 0;
  double peakUL_ GUARDED_BY(mu_) = 0;
  Timeline events_ GUARDED_BY(mu_);
  SignalPtr ctx_ GUARDED_BY(mu_);  // end signal; null before a start
  RttFigures rtt_ GUARDED_BY(mu_);  // latest figure of each kind this session
  Direction dl_ GUARDED_BY(mu_);    // the download's other figures
  Direction ul_ GUARDED_BY(mu_);    // the upload's
  Series series_ GUARDED_BY(mu_);   // of the current session
  std::deque<SeriesRecord> finished_ GUARDED_BY(mu_);  // earlier sessions, oldest first
};

}  // namespace zandrel::duplex

template <>
struct std::is_error_code_enum<zandrel::duplex::Error> : std::true_type {};
