/*
 * Turns the kept latency samples of a run into its report figures, in pure functions that share no
 * state. The statistics take their vectors by value, so they can reorder them freely, and give
 * nullopt for no samples. summarize carries that absence through to each figure that depends on
 * it.
 */
#include "load/responsiveness.h"

#include <algorithm>
#include <numeric>

namespace zandrel::load {

std::optional<double> trimmedMean(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  // The highest 5 % go: n / 20 of them, in whole samples.
  const std::size_t keep = samples.size() - samples.size() / 20;
  // A partial ordering is enough: the `keep` smallest values end up in front, in no set order.
  // With 40 samples keep is 38; it is at least 1 here, so keep - 1 cannot wrap.
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep - 1), samples.end());
  return std::accumulate(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep), 0.0) /
         static_cast<double>(keep);
}

std::optional<double> median(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

std::optional<double> percentile90(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = (samples.size() * 9 + 9) / 10;  // ceil(0.9 n), at least 1
  return samples[rank - 1];
}

double rpmOf(double latency_ms) { return 60000.0 / std::max(latency_ms, 0.001); }

std::string_view bandOf(double rpm) {
  if (rpm < 300) return "Poor";
  if (rpm < 1000) return "Fair";
  if (rpm <= 6000) return "Good";
  return "Excellent";
}

std::vector<double> latenciesOf(const std::vector<ProbeTimes>& probes) {
  std::vector<double> out;
  out.reserve(probes.size());
  for (const ProbeTimes& p : probes) out.push_back(p.latency());
  return out;
}

Responsiveness summarize(const ResponsivenessSamples& s) {
  Responsiveness r;
  // The counts cover every sample added, while the statistics below use only the kept ones.
  r.idle_samples = s.idle.seen();
  r.foreign_samples = s.loaded.seen();
  r.self_samples = s.self.seen();
  r.idle_ms = median(latenciesOf(s.idle.kept()));
  const std::vector<double> loaded = latenciesOf(s.loaded.kept());
  r.loaded_median_ms = median(loaded);
  r.loaded_p90_ms = percentile90(loaded);
  r.loaded_trimmed_mean_ms = trimmedMean(loaded);
  if (r.idle_ms && r.loaded_median_ms) r.increase_ms = *r.loaded_median_ms - *r.idle_ms;

  // This check is what makes dereferencing both trimmed means below valid.
  if (!s.loaded.kept().empty()) {
    std::vector<double> tcp, http;
    for (const ProbeTimes& p : s.loaded.kept()) {
      tcp.push_back(p.tcp_ms);
      http.push_back(p.http_ms);
    }
    // Each phase is trimmed on its own, so the samples dropped from tcp and http may belong to
    // different probes.
    r.rpm_foreign = rpmOf((*trimmedMean(tcp) + *trimmedMean(http)) / 2);
  }
  if (auto tm = trimmedMean(s.self.kept())) r.rpm_self = rpmOf(*tm);
  // Averages the rates, not the latencies: 20 ms and 60 ms give 3000 and 1000, so 2000 RPM, not
  // the 1500 of their 40 ms mean.
  if (r.rpm_foreign && r.rpm_self) r.rpm = (*r.rpm_foreign + *r.rpm_self) / 2;
  else if (r.rpm_foreign) r.rpm = r.rpm_foreign;
  else if (r.rpm_self) r.rpm = r.rpm_self;
  if (r.rpm) r.band = bandOf(*r.rpm);
  return r;
}

}  // namespace zandrel::load
