// The results panel's data: the session the host's status describes
// (./live.js; its series is re-read every few seconds while it runs, and the
// chart draws after the last complete interval one segment up to the latest
// snapshot's totals), the result on view, the history of results in this
// browser, exports and share links. What it shows is written by ./panel.js.

import { fetchSeries } from './api.js';
import { RESULTS_SHARE_PREFIX, resultsCSV, resultsFileName, resultsForExport } from './record.js';
import { resultsDecodeShare, resultsEncodeShare } from './share.js';
import { resultsChartModel } from './chart.js';
import { ResultsStore, resultsHistoryKey } from './store.js';
import { RESULTS_CLEAR_CONFIRM_MS, resultsClearClick, resultsHistoryModel } from './history.js';
import { LiveResults } from './live.js';
import {
  renderResultsChart, renderResultsHistory, renderResultsHistoryOpen, renderResultsShare, renderResultsSummary,
  resultsDownload, wireResultsPanel,
} from './panel.js';

export const RESULTS_SERIES_PERIOD_MS = 2000;  // series re-read while a session runs

// What the page knows besides the host's status, given by `resultsConnect`:
// version, now() (the wall clock, in ms), dir() (the directions asked for),
// host() (the resource texts shown) and ping() (the /api/ping answer or null).
let env = null;
let resultsStore = null;
// The session that the host's status describes, as this page saw it.
let resultsLive = null;
// What the panel shows besides the live session's chart.
const resultsView = {
  shown: null,      // the stored or shared result on view; null: the live session
  shownKind: '',    // 'history' or 'shared'
  historyOpen: false,
  clearArmedAt: -Infinity,  // when a first click armed the clearing of the history
  share: { open: false, link: '', note: '' },
};
// The responsiveness figures a result carries: the latest the page's run
// published (null before its first), and the text of that publication.
let resultsFigures = null;
let resultsFiguresPublished = 'null';
let resultsDrawn = null;   // what the chart last drew (window.zandrelChart)
let resultsDrawPending = false;

// ---- the chart ----

// The result the chart and the export stand for: the one on view, else the
// host's latest session as far as the page has it.
function resultsCurrent() {
  return resultsView.shown || resultsLive.current();
}

function resultsScheduleDraw() {
  if (resultsDrawPending) return;
  resultsDrawPending = true;
  requestAnimationFrame(() => {
    resultsDrawPending = false;
    resultsRedraw();
  });
}

function resultsRedraw() {
  const model = resultsChartModel(resultsCurrent(), resultsView.shown ? resultsView.shownKind : 'live');
  if (renderResultsChart(model)) resultsDrawn = model;
}

// What the chart drew last, for tests and tools: a copy, never the page's own.
Object.defineProperty(window, 'zandrelChart', {
  get: () => (resultsDrawn ? JSON.parse(JSON.stringify(resultsDrawn)) : null),
});

// ---- responsiveness ----

// Takes the figures the page's run publishes (null before its first run).
// A publication that repeats the one before changes nothing: once a run is
// over, the idle probes that follow publish its figures again unchanged.
export function resultsOnResponsiveness(figures) {
  const text = JSON.stringify(figures ?? null);
  if (text === resultsFiguresPublished) return;
  resultsFiguresPublished = text;
  resultsFigures = figures ?? null;
}

// Makes `figures` those the results carry from now on, until the run
// publishes others. For tests: after a stop only the run's late probes move
// the real figures, and all of them answer or time out within 2 s, too soon
// for a test to act between two changes.
export function resultsUseFigures(figures) {
  resultsFigures = figures ?? null;
}

// ---- live session ----

// Called with every snapshot the page renders.
export function resultsOnSnapshot(snap) {
  resultsLive.onSnapshot(snap);
}

// Re-reads the series while the session the page shows runs.
export function resultsTick() {
  resultsLive.tick();
}

function resultsLiveChanged() {
  if (!resultsView.shown) resultsScheduleDraw();
}

// Responsiveness figures may settle after the stop: the stored entry follows
// them for as long as the page shows that session.
function resultsUpdateSaved(saved) {
  if (resultsStore.follow(saved, resultsFigures) && resultsView.historyOpen) resultsRenderHistory();
}

// ---- history ----

function resultsHistoryPut(result) {
  if (!result || !result.session.id) return;
  resultsStore.put(result);
  if (resultsView.historyOpen) resultsRenderHistory();
}

function resultsHistoryDelete(id) {
  resultsStore.delete(id);
  const shown = resultsView.shown;
  if (shown && resultsView.shownKind === 'history' && shown.session.id === id) resultsShowLive();
  resultsRenderHistory();
}

// Deletes the stored entries that fail their check, keeping the others as stored.
function resultsHistoryPurge() {
  resultsStore.purge();
  resultsRenderHistory();
}

// Clears the history at the second click within a few seconds; the first arms it.
function resultsHistoryClear() {
  const step = resultsClearClick(resultsView.clearArmedAt, env.now());
  resultsView.clearArmedAt = step.armedAt;
  if (step.clear) {
    resultsStore.clear();
    if (resultsView.shownKind === 'history') resultsShowLive();
  }
  resultsRenderHistory();
}

function resultsRenderHistory() {
  const loaded = resultsStore.load();
  const armed = env.now() - resultsView.clearArmedAt < RESULTS_CLEAR_CONFIRM_MS;
  renderResultsHistory(resultsHistoryModel(loaded, resultsStore.problem, armed));
}

// ---- views ----

function resultsShowLive() {
  resultsView.shown = null;
  resultsView.shownKind = '';
  renderResultsSummary(null);
  if (location.hash.startsWith(RESULTS_SHARE_PREFIX)) history.replaceState(null, '', location.pathname + location.search);
  resultsScheduleDraw();
}

function resultsShow(result, kind) {
  resultsView.shown = result;
  resultsView.shownKind = kind;
  renderResultsSummary(result, kind);
  resultsToggleHistory(false);
  resultsScheduleDraw();
}

function resultsToggleHistory(open) {
  resultsView.historyOpen = open;
  renderResultsHistoryOpen(open);
  if (open) resultsRenderHistory();
  else resultsScheduleDraw();
}

function resultsSetShare(share, select = false) {
  resultsView.share = { ...resultsView.share, ...share, open: true };
  renderResultsShare(resultsView.share, select);
}

// ---- export and share ----

function resultsExport(result, kind) {
  if (!result) return;
  if (kind === 'csv') resultsDownload(resultsFileName(result, 'csv'), 'text/csv', resultsCSV(result));
  else resultsDownload(resultsFileName(result, 'json'), 'application/json', JSON.stringify(resultsForExport(result), null, 2) + '\n');
}

// Exports the result on view; a live session's series is read afresh first.
async function resultsExportCurrent(kind) {
  if (!resultsView.shown && resultsLive.id) {
    try {
      await resultsLive.loadSeries(resultsLive.id);
    } catch (err) {
      // Exported with the series the page has.
    }
  }
  resultsExport(resultsCurrent(), kind);
}

function resultsShare() {
  const result = resultsCurrent();
  if (!result) {
    resultsSetShare({ link: '', note: '还没有可分享的结果' });
    return;
  }
  const link = location.origin + location.pathname + resultsEncodeShare(result);
  resultsSetShare({ link, note: '链接只含摘要，数据在 # 之后，不会发送到路由器' }, true);
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(link).then(() => resultsSetShare({ note: '已复制 · ' + resultsView.share.note }), () => {});
  }
}

function resultsOnClick(action, id) {
  const stored = () => resultsStore.read().find((r) => r.session.id === id) || null;
  switch (action) {
    case 'json': case 'csv':
      if (id) resultsExport(stored(), action);
      else resultsExportCurrent(action);
      break;
    case 'share': resultsShare(); break;
    case 'history': resultsToggleHistory(!resultsView.historyOpen); break;
    case 'live': resultsShowLive(); break;
    case 'open': {
      const r = stored();
      if (r) resultsShow(r, 'history');
      break;
    }
    case 'delete': resultsHistoryDelete(id); break;
    case 'purge': resultsHistoryPurge(); break;
    case 'clear': resultsHistoryClear(); break;
    default: break;
  }
}

// Shows the result that the page's "#result=" fragment describes, or says
// that the link cannot be parsed and drops it from the address, as going
// back to the live view drops one shown (a reload then shows the live view,
// and requests no longer carry a long page address). Whatever the fragment
// holds, nothing here throws.
function resultsOpenFragment() {
  if (location.hash.startsWith(RESULTS_SHARE_PREFIX)) {
    let shown = false;
    try {
      const shared = resultsDecodeShare(location.hash);
      if (shared) {
        resultsShow(shared, 'shared');
        shown = true;
      }
    } catch (err) {
      resultsView.shown = null;
      resultsView.shownKind = '';
      renderResultsSummary(null);
    }
    if (!shown) {
      history.replaceState(null, '', location.pathname + location.search);
      resultsSetShare({ note: '分享链接无法解析' });
    }
  }
  resultsScheduleDraw();
}

// Wires the panel to the page (`pageEnv`: see `env`) and shows what the
// page's address asks for.
export function resultsConnect(pageEnv) {
  env = pageEnv;
  resultsStore = new ResultsStore(() => window.localStorage, resultsHistoryKey(location.host), env.now);
  resultsLive = new LiveResults({
    fetchSeries, version: env.version, dir: env.dir, host: env.host, ping: env.ping, figures: () => resultsFigures,
    finished: resultsHistoryPut, stoppedAgain: resultsUpdateSaved, changed: resultsLiveChanged,
  });
  wireResultsPanel({ click: resultsOnClick, resize: resultsScheduleDraw });
  resultsOpenFragment();
}
