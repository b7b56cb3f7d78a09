// The results panel's data: the session the host's status describes
// (./live.js; its series is re-read every few seconds while it runs, and the
// chart draws after the last complete interval one segment up to the latest
// snapshot's totals), the result on view, the history of results in this
// browser, exports and share links. What it shows is written by ./panel.js.

import { RESULTS_SHARE_PREFIX, resultsCSV, resultsFileName, resultsForExport } from './record.js';
import { resultsDecodeShare, resultsEncodeShare } from './share.js';
import { resultsChartModel } from './chart.js';
import { RESULTS_CLEAR_CONFIRM_MS, resultsClearClick, resultsHistoryModel } from './history.js';
import { LiveResults } from './live.js';
import { text } from './texts.js';

export const RESULTS_SERIES_PERIOD_MS = 2000;  // series re-read while a session runs

// `env` gives what the results use of the page: `panel` (a ResultsPanel),
// `store` (a ResultsStore), `fetchSeries(id)` (the host's series answer),
// `location` and `history` (the page's address and its history, for the
// "#result=" fragment), `clipboard()` (a Clipboard where the page may write
// one, else null), `frame(fn)` (runs fn before the next drawing), `now()`
// (the wall clock in ms), `version`, `dir()` (the directions asked for),
// `host()` (the resource texts shown), `ping()` (the /api/ping answer or
// null), `link()` (the /api/link answer or null; may be left out), and
// optionally `shown(result, kind)`, told whenever a stored or shared result
// comes on view (kind 'history' or 'shared') or the live view comes back
// (null, ''). Every call comes from the page's event loop.
export class Results {
  constructor(env) {
    this.env = env;
    this.store = env.store;
    // The session that the host's status describes, as this page saw it.
    this.live = new LiveResults({
      fetchSeries: env.fetchSeries, version: env.version, dir: env.dir, host: env.host, ping: env.ping,
      link: env.link || (() => null),
      figures: () => this.figures,
      finished: (result) => this.historyPut(result),
      stoppedAgain: (saved) => this.updateSaved(saved),
      changed: () => this.liveChanged(),
    });
    // What the panel shows besides the live session's chart.
    this.view = {
      shown: null,      // the stored or shared result on view; null: the live session
      shownKind: '',    // 'history' or 'shared'
      historyOpen: false,
      clearArmedAt: -Infinity,  // when a first click armed the clearing of the history
      // the share line; its note a function giving the text in the page's language
      share: { open: false, link: '', note: () => '' },
    };
    // The responsiveness figures a result carries: the latest the page's run
    // published (null before its first), and the text of that publication.
    this.figures = null;
    this.figuresPublished = 'null';
    this.drawn = null;   // what the chart last drew
    this.drawPending = false;
  }

  // Wires the panel to the page and shows what the page's address asks for.
  connect() {
    this.env.panel.wire({ click: (action, id) => this.onClick(action, id), resize: () => this.scheduleDraw() });
    this.openFragment();
  }

  // ---- the chart ----

  // The result the chart and the export stand for: the one on view, else the
  // host's latest session as far as the page has it.
  current() {
    return this.view.shown || this.live.current();
  }

  scheduleDraw() {
    if (this.drawPending) return;
    this.drawPending = true;
    this.env.frame(() => {
      this.drawPending = false;
      this.redraw();
    });
  }

  redraw() {
    const model = resultsChartModel(this.current(), this.view.shown ? this.view.shownKind : 'live');
    if (this.env.panel.renderChart(model)) this.drawn = model;
  }

  // What the chart drew last, for tests and tools: a copy, never the page's own.
  chart() {
    return this.drawn ? JSON.parse(JSON.stringify(this.drawn)) : null;
  }

  // ---- responsiveness ----

  // Takes the figures the page's run publishes (null before its first run).
  // A publication that repeats the one before changes nothing: once a run is
  // over, the idle probes that follow publish its figures again unchanged.
  onResponsiveness(figures) {
    const text = JSON.stringify(figures ?? null);
    if (text === this.figuresPublished) return;
    this.figuresPublished = text;
    this.figures = figures ?? null;
  }

  // Makes `figures` those the results carry from now on, until the run
  // publishes others. For tests: after a stop only the run's late probes move
  // the real figures, and all of them answer or time out within 2 s, too soon
  // for a test to act between two changes.
  useFigures(figures) {
    this.figures = figures ?? null;
  }

  // ---- live session ----

  // Called with every snapshot the page renders.
  onSnapshot(snap) {
    this.live.onSnapshot(snap);
  }

  // Re-reads the series while the session the page shows runs.
  tick() {
    this.live.tick();
  }

  liveChanged() {
    if (!this.view.shown) this.scheduleDraw();
  }

  // Responsiveness figures may settle after the stop: the stored entry follows
  // them for as long as the page shows that session.
  updateSaved(saved) {
    if (this.store.follow(saved, this.figures) && this.view.historyOpen) this.renderHistory();
  }

  // ---- history ----

  historyPut(result) {
    if (!result || !result.session.id) return;
    this.store.put(result);
    if (this.view.historyOpen) this.renderHistory();
  }

  historyDelete(id) {
    this.store.delete(id);
    const shown = this.view.shown;
    if (shown && this.view.shownKind === 'history' && shown.session.id === id) this.showLive();
    this.renderHistory();
  }

  // Deletes the stored entries that fail their check, keeping the others as stored.
  historyPurge() {
    this.store.purge();
    this.renderHistory();
  }

  // Clears the history at the second click within a few seconds; the first arms it.
  historyClear() {
    const step = resultsClearClick(this.view.clearArmedAt, this.env.now());
    this.view.clearArmedAt = step.armedAt;
    if (step.clear) {
      this.store.clear();
      if (this.view.shownKind === 'history') this.showLive();
    }
    this.renderHistory();
  }

  renderHistory() {
    const loaded = this.store.load();
    const armed = this.env.now() - this.view.clearArmedAt < RESULTS_CLEAR_CONFIRM_MS;
    this.env.panel.renderHistory(resultsHistoryModel(loaded, this.store.problem, armed));
  }

  // ---- views ----

  // Drops a "#result=" fragment from the page's address.
  dropFragment() {
    const { location, history } = this.env;
    history.replaceState(null, '', location.pathname + location.search);
  }

  showLive() {
    this.view.shown = null;
    this.view.shownKind = '';
    this.env.panel.renderSummary(null);
    if (this.env.shown) this.env.shown(null, '');
    if (this.env.location.hash.startsWith(RESULTS_SHARE_PREFIX)) this.dropFragment();
    this.scheduleDraw();
  }

  show(result, kind) {
    this.view.shown = result;
    this.view.shownKind = kind;
    this.env.panel.renderSummary(result, kind);
    if (this.env.shown) this.env.shown(result, kind);
    this.toggleHistory(false);
    this.scheduleDraw();
  }

  toggleHistory(open) {
    this.view.historyOpen = open;
    this.env.panel.renderHistoryOpen(open);
    if (open) this.renderHistory();
    else this.scheduleDraw();
  }

  setShare(share, select = false) {
    this.view.share = { ...this.view.share, ...share, open: true };
    this.env.panel.renderShare({ ...this.view.share, note: this.view.share.note() }, select);
  }

  // Writes again, in the page's language now, what the results wrote:
  // the summary, the share line, the history and the chart.
  relabel() {
    const view = this.view;
    if (view.shown) this.env.panel.renderSummary(view.shown, view.shownKind);
    if (view.share.open) this.env.panel.renderShare({ ...view.share, note: view.share.note() });
    if (view.historyOpen) this.renderHistory();
    this.scheduleDraw();
  }

  // ---- export and share ----

  exportResult(result, kind) {
    if (!result) return;
    const panel = this.env.panel;
    if (kind === 'csv') panel.download(resultsFileName(result, 'csv'), 'text/csv', resultsCSV(result));
    else panel.download(resultsFileName(result, 'json'), 'application/json', JSON.stringify(resultsForExport(result), null, 2) + '\n');
  }

  // Exports the result on view; a live session's series is read afresh first.
  async exportCurrent(kind) {
    if (!this.view.shown && this.live.id) {
      try {
        await this.live.loadSeries(this.live.id);
      } catch (err) {
        // Exported with the series the page has.
      }
    }
    this.exportResult(this.current(), kind);
  }

  share() {
    const result = this.current();
    if (!result) {
      this.setShare({ link: '', note: () => text('share.none') });
      return;
    }
    const { location } = this.env;
    const link = location.origin + location.pathname + resultsEncodeShare(result);
    this.setShare({ link, note: () => text('share.note') }, true);
    const clipboard = this.env.clipboard();
    if (clipboard) {
      clipboard.writeText(link).then(() => {
        const before = this.view.share.note;
        this.setShare({ note: () => text('share.copied', { note: before() }) });
      }, () => {});
    }
  }

  onClick(action, id) {
    const stored = () => this.store.read().find((r) => r.session.id === id) || null;
    switch (action) {
      case 'json': case 'csv':
        if (id) this.exportResult(stored(), action);
        else this.exportCurrent(action);
        break;
      case 'share': this.share(); break;
      case 'history': this.toggleHistory(!this.view.historyOpen); break;
      case 'live': this.showLive(); break;
      case 'open': {
        const r = stored();
        if (r) this.show(r, 'history');
        break;
      }
      case 'delete': this.historyDelete(id); break;
      case 'purge': this.historyPurge(); break;
      case 'clear': this.historyClear(); break;
      default: break;
    }
  }

  // Shows the result that the page's "#result=" fragment describes, or says
  // that the link cannot be parsed and drops it from the address, as going
  // back to the live view drops one shown (a reload then shows the live view,
  // and requests no longer carry a long page address). Whatever the fragment
  // holds, nothing here throws.
  openFragment() {
    const { location } = this.env;
    if (location.hash.startsWith(RESULTS_SHARE_PREFIX)) {
      let shown = false;
      try {
        const shared = resultsDecodeShare(location.hash);
        if (shared) {
          this.show(shared, 'shared');
          shown = true;
        }
      } catch (err) {
        this.view.shown = null;
        this.view.shownKind = '';
        this.env.panel.renderSummary(null);
      }
      if (!shown) {
        this.dropFragment();
        this.setShare({ note: () => text('share.bad') });
      }
    }
    this.scheduleDraw();
  }
}
