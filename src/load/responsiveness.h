// Responsiveness under load, without I/O: latency samples in, the figures
// out. A foreign probe is a new TCP connection to the host with one small
// HTTP request on it (its connect time and its request-to-first-byte time);
// a self sample is the TCP stack's RTT estimate of a load connection.
//
// Aggregation: TM is the single-sided trimmed mean that keeps the lowest
// 95 % of the samples (it drops the highest 5 %, rounded down).
//   Foreign RPM = 60000 / ((TM(tcp) + TM(http)) / 2)
//   Self RPM    = 60000 / TM(self)
//   RPM         = (Foreign RPM + Self RPM) / 2, or the one of them known.
// Bands: "Poor" below 300 RPM, "Fair" from 300 to 1000, "Good" from 1000 to
// 6000, "Excellent" above 6000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zandrel::load {

// The mean of the lowest ceil(95 %) of `samples` (all of them below 20);
// nullopt for none. The order of `samples` does not matter.
std::optional<double> trimmedMean(std::vector<double> samples);
// The middle value (the mean of the two middle ones for an even count).
std::optional<double> median(std::vector<double> samples);
// The nearest-rank 90th percentile: the smallest sample that at least 90 %
// of the samples do not exceed.
std::optional<double> percentile90(std::vector<double> samples);

// Round trips per minute for a latency in ms; latencies below 1 µs count
// as 1 µs, so that the figure stays finite.
double rpmOf(double latency_ms);
// The band of an RPM figure, one of the four texts above.
std::string_view bandOf(double rpm);

// One foreign probe, in ms. A probe that did not answer within its timeout
// counts each phase it had not finished at the timeout.
struct ProbeTimes {
  double tcp_ms = 0;
  double http_ms = 0;
  // The probe's latency: the mean of its two phases.
  double latency() const { return (tcp_ms + http_ms) / 2; }
};

// Up to `capacity` samples of an unbounded stream, evenly spread over it:
// when full, every other kept sample goes and from then on only every
// second one of the new samples is kept (then every fourth, and so on).
// Memory stays bounded on a run of any length; the statistics of a long
// run come from an even subsample of it.
template <typename T>
class BoundedSamples {
 public:
  BoundedSamples() = default;
  explicit BoundedSamples(std::size_t capacity) : capacity_(capacity < 2 ? 2 : capacity) {}

  void add(const T& v) {
    if (seen_++ % stride_ != 0) return;
    kept_.push_back(v);
    if (kept_.size() < capacity_) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < kept_.size(); i += 2) kept_[out++] = kept_[i];
    kept_.resize(out);
    stride_ *= 2;
  }
  const std::vector<T>& kept() const { return kept_; }
  std::uint64_t seen() const { return seen_; }  // every sample added, kept or not

 private:
  std::size_t capacity_ = 8192;
  std::uint64_t stride_ = 1;
  std::uint64_t seen_ = 0;
  std::vector<T> kept_;
};

// Everything a run sampled.
struct ResponsivenessSamples {
  BoundedSamples<ProbeTimes> idle;     // foreign probes before the load
  BoundedSamples<ProbeTimes> loaded;   // foreign probes under load
  BoundedSamples<double> self;         // RTT estimates of the load connections, ms
};

// The figures of a run; each is nullopt while its samples are missing.
struct Responsiveness {
  std::optional<double> idle_ms;  // median latency of the idle probes
  std::optional<double> loaded_median_ms, loaded_p90_ms, loaded_trimmed_mean_ms;
  std::optional<double> increase_ms;  // loaded median less idle median
  std::optional<double> rpm, rpm_foreign, rpm_self;
  std::string_view band;  // empty while rpm is unknown
  std::uint64_t idle_samples = 0, foreign_samples = 0, self_samples = 0;
};

Responsiveness summarize(const ResponsivenessSamples& s);

// The latencies of `probes`.
std::vector<double> latenciesOf(const std::vector<ProbeTimes>& probes);

}  // namespace zandrel::load
