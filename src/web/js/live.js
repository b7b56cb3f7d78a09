// The session the host's status describes, as this page saw it: its latest
// snapshot and its per-second series, re-read while it runs, and once a
// session this page saw running has stopped, its result read whole.

import { resultsBuild } from './record.js';
import { isLive } from './state.js';

// `env` gives fetchSeries(id) (the host's series answer), version, dir()
// (the directions asked for), host() (the resource texts shown), ping()
// (the /api/ping answer or null), link() (the /api/link answer or null;
// may be left out), figures() (the responsiveness figures a
// result carries), and is told: finished(result) when the result of a
// session seen running is complete, stoppedAgain(result) at each later
// snapshot of it, changed() when what the session draws may have changed.
export class LiveResults {
  constructor(env) {
    this.env = env;
    this.id = '';
    this.snap = null;
    this.series = null;
    this.seriesBusy = false;
    this.sawLive = false;
    this.dir = '';
    this.host = null;
    this.seriesSent = 0;     // series reads sent
    this.seriesApplied = 0;  // the latest one kept
    this.saved = null;       // the result kept for this session, if any
    this.finishing = '';     // the id whose final series is being read
  }

  // The session's result as far as the page has it, or null before any snapshot.
  current() {
    return this.snap ? resultsBuild(this.snap, this.series, this.extra()) : null;
  }

  // The figures a result carries besides its snapshot and series.
  extra() {
    const env = this.env;
    return { dir: this.dir, host: this.host || env.host(), ping: env.ping(), link: env.link ? env.link() : null, version: env.version, responsiveness: env.figures() };
  }

  // Reads the series of session `id` and keeps it, unless the page has moved
  // on to another session or a read sent later was kept first.
  async loadSeries(id) {
    const seq = ++this.seriesSent;
    const answer = await this.env.fetchSeries(id);
    if (this.id === id && seq > this.seriesApplied) {
      this.series = answer;
      this.seriesApplied = seq;
    }
  }

  // Re-reads the series of the session; one request at a time.
  async refreshSeries() {
    if (!this.id || this.seriesBusy) return;
    const id = this.id;
    this.seriesBusy = true;
    try {
      await this.loadSeries(id);
    } catch (err) {
      // The chart keeps what it had; the next read may succeed.
    } finally {
      this.seriesBusy = false;
    }
    if (this.id === id) this.env.changed();
  }

  // Takes every snapshot the page renders.
  onSnapshot(snap) {
    if (!snap || typeof snap !== 'object' || !snap.id) return;
    if (this.id !== snap.id) {
      Object.assign(this, {
        id: snap.id, series: null, seriesBusy: false, sawLive: false, dir: '', host: null, saved: null, finishing: '',
        seriesApplied: this.seriesSent,
      });
      this.refreshSeries();
    }
    const wasLive = this.snap && isLive(this.snap);
    this.snap = snap;
    if (isLive(snap)) {
      this.sawLive = true;
      this.dir = this.env.dir() || this.dir;
      this.host = this.env.host();
    } else if (snap.state === 'stopped' && this.sawLive) {
      if (wasLive || !this.saved) this.finish(snap.id);
      else this.env.stoppedAgain(this.saved);
    }
    this.env.changed();
  }

  // The session this page saw running has stopped: read its whole series and
  // hand its result over.
  async finish(id) {
    if (this.finishing === id) return;
    this.finishing = id;
    try {
      await this.loadSeries(id);
    } catch (err) {
      // Kept with the series read before.
    }
    this.finishing = '';
    if (this.id !== id || !this.snap) return;
    this.saved = this.current();
    this.env.finished(this.saved);
    this.env.changed();
  }

  // Re-reads the series while the session runs.
  tick() {
    if (this.snap && isLive(this.snap)) this.refreshSeries();
  }
}
