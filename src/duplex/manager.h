// The one test session of the process: its state machine, byte counters,
// rates and link timeline. Shared by the HTTP handlers, every stream and the
// session's monitor; every operation takes mu_ for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/signal.h"
#include "duplex/records.h"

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

class Manager {
 public:
  // Launches the session's monitor task; handed the session's end signal.
  // Runs under mu_: it must not block and must not call back into the manager.
  using MonitorLauncher = std::function<void(SignalPtr done)>;

  // clock must outlive the manager. Any idle timeout is accepted; the tick
  // period keeps within 10 ms .. 250 ms whatever it is. random makes the
  // session ids (see randomID).
  explicit Manager(Clock& clock, Duration idle_timeout = std::chrono::seconds(5),
                   RandomFill random = systemRandom);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set once, before the first start(); without one no monitor runs.
  void setMonitorLauncher(MonitorLauncher launcher);

  // Public operations (HTTP handlers).
  // On success fills *out and returns no error; the lock is not taken when the
  // count is out of range. ErrTestAlreadyRunning while a session is live.
  std::error_code start(std::int64_t threads, Session* out);
  // "session not found" for an empty or foreign id; a second stop of the
  // same session succeeds and changes nothing.
  std::error_code stop(std::string_view id);
  // A record that shares nothing with the manager: encode it after the call.
  Snapshot snapshot();

  // Stream-side operations. Calls for another id, or for a session that is
  // not live, change nothing.
  bool validSession(std::string_view id);
  // The session's end signal; an already-fired one for a stale or foreign id.
  SignalPtr sessionDone(std::string_view id);
  void streamOpened(std::string_view id);
  void streamClosed(std::string_view id);
  // Hot path: one lock, one clock read, two additions.
  void addBytes(std::string_view id, std::int64_t download, std::int64_t upload);

  // One monitor tick at instant t (sample, stall check, interruption check);
  // does nothing unless the state is "running".
  void monitorTick(Instant t);
  // idle timeout / 3, kept within 10 ms .. 250 ms.
  Duration tickPeriod() const;
  Duration idleTimeout() const { return idleTimeout_; }
  Clock& clock() const { return clock_; }

 private:
  Snapshot snapshotLocked(Instant now) const;
  void sampleLocked(Instant t);
  bool liveLocked(std::string_view id) const;
  void appendEventLocked(const char* type, Instant at, Duration outage);

  // Constant after construction.
  Clock& clock_;
  const Duration idleTimeout_;
  const RandomFill random_;

  std::mutex mu_;                   // guards every field below
  MonitorLauncher launcher_;        // guarded by mu_
  std::string id_;                  // guarded by mu_; current or last session, or empty
  std::int64_t threads_ = 0;        // guarded by mu_; count given to the last start; reported only
  State state_ = State::idle;       // guarded by mu_
  Instant startedAt_;               // guarded by mu_
  Instant stoppedAt_;               // guarded by mu_; unset while a session is live
  Instant lastActive_;              // guarded by mu_; last byte report, start or resumption
  std::int64_t activeStreams_ = 0;  // guarded by mu_; never below 0
  Instant interrupted_;             // guarded by mu_; kept by a stop
  Instant stalledAt_;               // guarded by mu_; start of the stall in progress
  Instant lastClosed_;              // guarded by mu_; count fell to 0 while running
  Duration totalOutage_{0};         // guarded by mu_; ended interruptions
  std::int64_t download_ = 0;       // guarded by mu_; host to browser, bytes
  std::int64_t upload_ = 0;         // guarded by mu_; browser to host, bytes
  std::int64_t lastDL_ = 0;         // guarded by mu_; download_ at the last sample or re-base
  std::int64_t lastUL_ = 0;         // guarded by mu_; upload_ at the last sample or re-base
  Instant lastSample_;              // guarded by mu_; time of the last sample or re-base
  double dlMbps_ = 0;               // guarded by mu_
  double ulMbps_ = 0;               // guarded by mu_
  double lastDLMbps_ = 0;           // guarded by mu_; last non-zero download sample
  double lastULMbps_ = 0;           // guarded by mu_; last non-zero upload sample
  double peakDL_ = 0;               // guarded by mu_
  double peakUL_ = 0;               // guarded by mu_
  std::vector<Event> events_;       // guarded by mu_
  SignalPtr ctx_;                   // guarded by mu_; end signal; null before a start
};

}  // namespace zandrel::duplex

template <>
struct std::is_error_code_enum<zandrel::duplex::Error> : std::true_type {};
