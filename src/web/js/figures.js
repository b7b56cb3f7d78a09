// The responsiveness figures of a run from its samples: latencies, RPM and
// its band, as the load client's "responsiveness" JSON has them.

// Samples kept per run and kind; longer runs keep an even subsample.
export const SAMPLE_CAP = 8192;

// Mean of the lowest 95 % of the samples: the highest 5 % (rounded down) are
// dropped, so below 20 samples none are. null for none.
export function trimmedMean(samples) {
  if (samples.length === 0) return null;
  const sorted = [...samples].sort((a, b) => a - b);
  const keep = sorted.length - Math.floor(sorted.length / 20);
  let sum = 0;
  for (let i = 0; i < keep; i++) sum += sorted[i];
  return sum / keep;
}

// The middle value, the mean of the two middle ones for an even count.
export function medianOf(samples) {
  if (samples.length === 0) return null;
  const s = [...samples].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 === 1 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// Nearest-rank 90th percentile: the smallest sample that at least 90 % of
// the samples do not exceed.
export function percentile90(samples) {
  if (samples.length === 0) return null;
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.ceil(s.length * 9 / 10) - 1];
}

// Round trips per minute for a latency in ms (below 1 µs counts as 1 µs).
export function rpmOf(latencyMs) {
  return 60000 / Math.max(latencyMs, 0.001);
}

export function bandOf(rpm) {
  if (rpm < 300) return 'Poor';
  if (rpm < 1000) return 'Fair';
  if (rpm <= 6000) return 'Good';
  return 'Excellent';
}

// A probe's latency: the mean of its handshake and request times.
export function probeLatency(p) {
  return (p.tcp + p.http) / 2;
}

// The figures of a run from its samples: `idle` and `loaded` probes as
// { tcp, http } in ms, `self` RTTs in ms, and the counts of samples taken
// (`seen`, which may exceed those kept). Members are null while their
// samples are missing; RPM is the mean of foreign and self, or the one known.
export function responsivenessFigures({ idle, loaded, self, seen }) {
  const idleMs = medianOf(idle.map(probeLatency));
  const lat = loaded.map(probeLatency);
  const median = medianOf(lat);
  const foreign = loaded.length > 0
    ? rpmOf((trimmedMean(loaded.map((p) => p.tcp)) + trimmedMean(loaded.map((p) => p.http))) / 2)
    : null;
  const selfRpm = self.length > 0 ? rpmOf(trimmedMean(self)) : null;
  const known = [foreign, selfRpm].filter((v) => v !== null);
  const rpm = known.length > 0 ? known.reduce((a, b) => a + b, 0) / known.length : null;
  return {
    idle_ms: idleMs,
    loaded_ms: { median, p90: percentile90(lat), trimmed_mean: trimmedMean(lat) },
    increase_ms: idleMs !== null && median !== null ? median - idleMs : null,
    rpm,
    rpm_foreign: foreign,
    rpm_self: selfRpm,
    band: rpm === null ? null : bandOf(rpm),
    samples: { idle: seen.idle, foreign: seen.foreign, self: seen.self },
  };
}

// The figures of the measured probes alone, as the page shows them: loaded
// probes marked `timedOut` (counted at the timeout in the published figures)
// are left out and counted in `timeouts`; when no loaded probe was measured
// but some timed out there is no RPM, as one from the host's RTTs alone would
// stand beside a time-out as if it were measured. Rounded as published.
export function measuredFigures({ idle, loaded, self, seen }) {
  const measured = loaded.filter((p) => !p.timedOut);
  const timeouts = loaded.length - measured.length;
  const f = responsivenessFigures({ idle, loaded: measured, self, seen });
  if (timeouts > 0 && measured.length === 0) Object.assign(f, { rpm: null, rpm_self: null, band: null });
  return { ...roundedFigures(f), timeouts };
}

// The figures as published: ms to one decimal, RPM to whole numbers.
export function roundedFigures(f) {
  const ms = (v) => (v === null ? null : Math.round(v * 10) / 10);
  const whole = (v) => (v === null ? null : Math.round(v));
  return {
    idle_ms: ms(f.idle_ms),
    loaded_ms: { median: ms(f.loaded_ms.median), p90: ms(f.loaded_ms.p90), trimmed_mean: ms(f.loaded_ms.trimmed_mean) },
    increase_ms: ms(f.increase_ms),
    rpm: whole(f.rpm),
    rpm_foreign: whole(f.rpm_foreign),
    rpm_self: whole(f.rpm_self),
    band: f.band,
    samples: { ...f.samples },
  };
}

// A probe's two times from its Resource Timing entry; a time the entry lacks
// (or a missing entry) is half the fetch's whole duration, which spans both.
export function probeTimes(entry, wholeMs) {
  const span = (from, to) => (entry && entry[from] > 0 && entry[to] >= entry[from] ? entry[to] - entry[from] : null);
  const tcp = span('connectStart', 'connectEnd');
  const http = span('requestStart', 'responseStart');
  return { tcp: tcp ?? wholeMs / 2, http: http ?? wholeMs / 2 };
}

// Up to `cap` samples of an unbounded stream, evenly spread over it: when
// full, every other kept sample goes and from then on only every second new
// one is kept (then every fourth, and so on).
export class BoundedSamples {
  constructor(cap = SAMPLE_CAP) {
    this.cap = Math.max(2, cap);
    this.kept = [];
    this.seen = 0;
    this.stride = 1;
  }

  add(v) {
    if (this.seen++ % this.stride !== 0) return;
    this.kept.push(v);
    if (this.kept.length < this.cap) return;
    this.kept = this.kept.filter((_, i) => i % 2 === 0);
    this.stride *= 2;
  }
}
