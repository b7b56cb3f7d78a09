// Foreign latency probes: each one a new TCP connection to the host with
// one "GET /api/probe?close=1" on it, timed in two phases (connect; request
// written to the answer's first byte). Probes are launched on a timer, never
// after the one before, so that a deep queue still gives one sample per
// interval; a probe that has not answered within its timeout counts at the
// timeout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/wakeup.h"
#include "common/clock.h"
#include "load/responsiveness.h"

namespace zandrel::load {

struct ProbeTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host_port;  // the Host header
};

struct ProbeOutcome {
  std::optional<ProbeTimes> times;  // nullopt: the probe failed (see error)
  bool timed_out = false;           // counted at the timeout
  std::string error;                // refused, cut, or an answer other than 200
};

// One probe; over by `timeout` at the latest. Durations come from `clock`.
boost::asio::awaitable<ProbeOutcome> probeOnce(ProbeTarget target, std::chrono::milliseconds timeout,
                                               const Clock& clock);

struct ProbeSettings {
  std::chrono::milliseconds interval{100};
  std::chrono::milliseconds timeout{2000};
  // Probes under way at once; a launch that would exceed it is skipped.
  // Above timeout / interval it is never reached.
  std::size_t max_in_flight = 32;
};

// Launches the probes of a run and keeps their results. Made and used on
// one single-threaded executor: every member is called there and every
// probe runs there. Probes hold it alive until they end.
class Prober : public std::enable_shared_from_this<Prober> {
 public:
  enum class Phase { idle, loaded };

  Prober(boost::asio::any_io_executor ex, ProbeTarget target, const Clock& clock, ProbeSettings settings = {});

  // Launches a probe now and then every interval, for `length` or until
  // stop(); then waits for the probes under way to end (at most the timeout
  // and a little). After stop() it launches nothing.
  static boost::asio::awaitable<void> run(std::shared_ptr<Prober> self, Phase phase,
                                          std::chrono::steady_clock::duration length);
  // Ends the launching of run(); the probes under way go on.
  void stop();
  // Waits until no probe is under way, at most `limit`.
  static boost::asio::awaitable<void> drain(std::shared_ptr<Prober> self,
                                            std::chrono::steady_clock::duration limit);

  // The idle and loaded samples (self is left empty).
  ResponsivenessSamples& samples() { return samples_; }
  // The latencies of the loaded probes that ended since the last call.
  std::vector<double> takeRecent();
  const boost::asio::any_io_executor& executor() const { return ex_; }
  std::size_t inFlight() const { return in_flight_; }
  std::uint64_t failed() const { return failed_; }
  std::uint64_t skipped() const { return skipped_; }
  const std::string& firstError() const { return first_error_; }

 private:
  static boost::asio::awaitable<void> probeTask(std::shared_ptr<Prober> self, Phase phase);
  void launch(Phase phase);

  boost::asio::any_io_executor ex_;
  const ProbeTarget target_;
  const Clock& clock_;
  const ProbeSettings settings_;
  boost::asio::steady_timer timer_;  // between launches
  const std::shared_ptr<Wakeup> settled_;  // told when the last probe under way ends
  bool stopped_ = false;
  std::size_t in_flight_ = 0;
  std::uint64_t failed_ = 0;   // probes that got no usable answer (not counted as samples)
  std::uint64_t skipped_ = 0;  // launches skipped at max_in_flight
  std::string first_error_;
  ResponsivenessSamples samples_;
  std::vector<double> recent_;  // bounded: cleared by takeRecent
};

}  // namespace zandrel::load
