// Responsiveness: latency under load and RPM.
//
// While no test runs the page keeps an idle baseline: one foreign probe every
// RPM_IDLE_PERIOD_MS, the latest RPM_IDLE_KEEP results. While this page takes
// part in a running test it launches a probe every RPM_LOADED_PERIOD_MS on a
// timer, whether or not earlier ones have answered, with at most
// RPM_MAX_IN_FLIGHT in flight; one that has not answered within
// RPM_TIMEOUT_MS counts at that value. Self samples are the host's TCP RTT
// estimates of the test's streams (`rtt_download_ms`, `rtt_upload_ms` of the
// status that the page polls anyway).
//
// A foreign probe is a new TCP connection: the host answers
// /api/probe?close=1 with "Connection: close", and the probe omits
// credentials, which keeps it out of the connection pool of the page's own
// requests (Chromium pools credentialed and uncredentialed requests apart),
// so it neither reuses their connections nor holds one they wait for. Its
// TCP handshake and its request-to-first-byte times come from its Resource
// Timing entry; a unique query member tells the entries apart.
//
// The figures go to window.zandrelResponsiveness (null until this page's
// first test) with the members of the load client's "responsiveness" JSON:
// ms with one decimal, RPM whole.

import { api } from './api.js';
import { BoundedSamples, measuredFigures, probeTimes, responsivenessFigures, roundedFigures } from './figures.js';

const RPM_IDLE_PERIOD_MS = 500;
const RPM_IDLE_KEEP = 10;
export const RPM_LOADED_PERIOD_MS = 100;
const RPM_TIMEOUT_MS = 2000;
// Chromium opens at most six connections at once to one host per pool.
const RPM_MAX_IN_FLIGHT = 6;
// Idle probes sent this soon after a test are dropped: its queues may still drain.
const RPM_SETTLE_MS = 1000;
const RPM_RENDER_EVERY = 5;  // render at most every fifth tick, when something changed
// Resource Timing entries held before the buffer is cleared.
const RPM_TIMING_BUFFER_LIMIT = 100;


// `env` gives `now()` (a monotonic clock in ms), `loading()` (whether this
// page loads the link now), `session()` (the session it loads) and
// `changed(figures, live, measured)`, called with the rounded figures (and
// those of the measured probes alone, see measuredFigures) whenever they
// may have changed.
export class Responsiveness {
  constructor(env) {
    this.env = env;
    this.idle = [];            // latest idle probe results, oldest first
    this.idleSeen = 0;
    this.run = null;           // the current or latest run of this page: see syncPhase
    this.epoch = 0;            // counts changes between idle and loaded probing
    this.runEndedAt = -Infinity;
    this.inFlight = 0;
    this.probeSeq = 0;
    this.ticks = 0;
    this.dirty = true;
    this.pending = new Set();  // addresses of probes awaiting their entries
    this.stash = new Map();    // their entries saved from a cleared buffer
    this.published = null;     // the figures of this page's latest run, or null before its first
    performance.addEventListener('resourcetimingbufferfull', () => this.clearTimings());
  }

  // Saves the entries of pending probes, then empties the buffer, so that it
  // never fills and no probe loses its entry.
  clearTimings() {
    for (const e of performance.getEntriesByType('resource')) {
      if (this.pending.has(e.name)) this.stash.set(e.name, e);
    }
    performance.clearResourceTimings();
  }

  async entryFor(url) {
    // The entry may be added a task after the body has been read.
    for (let attempt = 0; attempt < 3; attempt++) {
      const list = performance.getEntriesByName(url, 'resource');
      if (list.length > 0) return list[list.length - 1];
      if (this.stash.has(url)) return this.stash.get(url);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    return null;
  }

  // One foreign probe: { tcp, http } in ms, both at the timeout when it did not
  // answer in time, or null when it failed without an answer to time.
  async probe() {
    const url = api('/api/probe?close=1&n=' + (++this.probeSeq));
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), RPM_TIMEOUT_MS);
    this.pending.add(url);
    try {
      const t0 = this.env.now();
      const res = await fetch(url, { cache: 'no-store', credentials: 'omit', signal: abort.signal });
      const whole = this.env.now() - t0;
      await res.arrayBuffer();
      clearTimeout(timer);
      if (!res.ok) return null;
      return probeTimes(await this.entryFor(url), whole);
    } catch (err) {
      clearTimeout(timer);
      return abort.signal.aborted ? { tcp: RPM_TIMEOUT_MS, http: RPM_TIMEOUT_MS, timedOut: true } : null;
    } finally {
      this.pending.delete(url);
      this.stash.delete(url);
      if (performance.getEntriesByType('resource').length >= RPM_TIMING_BUFFER_LIMIT) this.clearTimings();
    }
  }

  launch(loaded) {
    if (this.inFlight >= RPM_MAX_IN_FLIGHT) return;
    this.inFlight++;
    const epoch = this.epoch;
    const run = this.run;
    const launchedAt = this.env.now();
    this.probe().then((p) => {
      this.inFlight--;
      if (p === null) return;
      if (loaded) {
        run.loaded.add(p);
      } else {
        // An idle probe that a test overlapped, or that a test's queues may
        // still have held, says nothing about the idle link.
        if (epoch !== this.epoch || launchedAt < this.runEndedAt + RPM_SETTLE_MS) return;
        this.idle.push(p);
        this.idleSeen++;
        if (this.idle.length > RPM_IDLE_KEEP) this.idle.shift();
      }
      this.dirty = true;
    });
  }

  // Starts a run when this page starts or joins a test and ends it when the
  // page leaves it; a run keeps its figures until the next one begins.
  syncPhase() {
    const active = this.run !== null && this.run.active;
    if (this.env.loading()) {
      const session = this.env.session();
      if (active && this.run.session === session) return;
      this.epoch++;
      this.run = {
        session,
        active: true,
        idle: this.idle.slice(),
        idleSeen: this.idle.length,
        loaded: new BoundedSamples(),
        self: new BoundedSamples(),
      };
      this.dirty = true;
    } else if (active) {
      this.epoch++;
      this.run.active = false;
      this.runEndedAt = this.env.now();
      this.dirty = true;
    }
  }

  // Takes the host's RTT estimates from a snapshot of this page's running test.
  onSnapshot(snap) {
    this.syncPhase();
    const run = this.run;
    if (!run || !run.active || snap.state !== 'running' || snap.id !== run.session) return;
    for (const v of [snap.rtt_download_ms, snap.rtt_upload_ms]) {
      if (typeof v === 'number' && Number.isFinite(v) && v >= 0) {
        run.self.add(v);
        this.dirty = true;
      }
    }
  }

  // The rounded figures of the latest run (published), or before this
  // page's first test those of the idle baseline alone (not published).
  figures() {
    const run = this.run;
    if (run) {
      this.published = roundedFigures(responsivenessFigures({
        idle: run.idle,
        loaded: run.loaded.kept,
        self: run.self.kept,
        seen: { idle: run.idleSeen, foreign: run.loaded.seen, self: run.self.seen },
      }));
      return this.published;
    }
    return roundedFigures(responsivenessFigures({
      idle: this.idle, loaded: [], self: [], seen: { idle: this.idleSeen, foreign: 0, self: 0 },
    }));
  }

  // The figures of the measured probes of the latest run (or of the idle
  // baseline before the first), with the time-outs counted apart.
  measured() {
    const run = this.run;
    if (run) {
      return measuredFigures({
        idle: run.idle, loaded: run.loaded.kept, self: run.self.kept,
        seen: { idle: run.idleSeen, foreign: run.loaded.seen, self: run.self.seen },
      });
    }
    return measuredFigures({ idle: this.idle, loaded: [], self: [], seen: { idle: this.idleSeen, foreign: 0, self: 0 } });
  }

  tick() {
    this.syncPhase();
    this.ticks++;
    if (this.env.loading()) this.launch(true);
    else if (this.ticks % (RPM_IDLE_PERIOD_MS / RPM_LOADED_PERIOD_MS) === 0) this.launch(false);
    if (this.dirty && this.ticks % RPM_RENDER_EVERY === 0) {
      this.dirty = false;
      this.env.changed(this.figures(), this.run !== null && this.run.active, this.measured());
    }
  }
}
