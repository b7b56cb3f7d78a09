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

class Manager {
 public:
  // Launches the session's monitor task; handed the session's end signal.
  using MonitorLauncher = std::function<void(SignalPtr done)>;

  // clock must outlive the manager.
  explicit Manager(Clock& clock, Duration idle_timeout = std::chrono::seconds(5));

  // Set once, before the first start(); without one no monitor runs.
  void setMonitorLauncher(MonitorLauncher launcher);

  // Public operations (HTTP handlers).
  std::error_code start(std::int64_t threads, Session* out);
  std::error_code stop(std::string_view id);
  Snapshot snapshot();

  // Stream-side operations. Calls for another id, or for a session that is
  // not live, change nothing.
  bool validSession(std::string_view id);
  SignalPtr sessionDone(std::string_view id);
  void streamOpened(std::string_view id);
  void streamClosed(std::string_view id);
  void addBytes(std::string_view id, std::int64_t download, std::int64_t upload);

  // One monitor tick at instant t (sample, stall check, interruption check).
  void monitorTick(Instant t);
  // idle timeout / 3, kept within 10 ms .. 250 ms.
  Duration tickPeriod() const;
  Clock& clock() const { return clock_; }

 private:
  // ... implementation fields, each guarded by mu_ ...
  Clock& clock_;
  const Duration idle_timeout_;
};

}  // namespace zandrel::duplex

template <>
struct std::is_error_code_enum<zandrel::duplex::Error> : std::true_type {};
