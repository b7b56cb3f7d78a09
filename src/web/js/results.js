// The results panel: the per-second chart of the session the host's status
// describes, re-read every few seconds while it runs (and after the last
// complete interval one segment up to the latest snapshot's totals), the
// history of results in this browser, exports and share links.

import { formatTime } from './format.js';
import { fetchSeries } from './api.js';
import { RESULTS_SHARE_PREFIX, resultsBuild, resultsCSV, resultsFileName, resultsForExport, resultsSummaryText } from './record.js';
import { resultsDecodeShare, resultsEncodeShare } from './share.js';
import { resultsChartModel, resultsDraw } from './chart.js';
import { RESULTS_HISTORY_MAX, ResultsStore, resultsHistoryKey } from './store.js';
import { isLive } from './state.js';

export const RESULTS_SERIES_PERIOD_MS = 2000;  // series re-read while a session runs

const resultsEl = {
  panel: document.querySelector('.results-panel'),
  summary: document.querySelector('.results-summary'),
  share: document.querySelector('.results-share'),
  link: document.querySelector('.results-link'),
  note: document.querySelector('.results-note'),
  body: document.querySelector('.results-body'),
  canvas: document.querySelector('.results-chart'),
  history: document.querySelector('.results-history'),
  historyButton: document.querySelector('.results-action[data-action="history"]'),
};

// What the page knows besides the host's status, given by `resultsConnect`:
// version, dir() (the directions asked for), host() (the resource texts
// shown), ping() (the /api/ping answer or null) and responsiveness() (the
// figures published, or null).
let env = null;
// The session that the host's status describes, as this page saw it.
const resultsLive = {
  id: '', snap: null, series: null, seriesBusy: false, sawLive: false, dir: '', host: null,
  seriesSent: 0, seriesApplied: 0,  // series reads sent, and the latest one kept
  saved: null,  // the history entry written for this session, if any
  finishing: '',  // the id whose final series is being read
};
let resultsShown = null;   // the stored or shared result on view; null: the live session
let resultsShownKind = ''; // 'history' or 'shared'
let resultsDrawn = null;   // what the chart last drew (window.zandrelChart)
let resultsDrawPending = false;
const resultsStore = new ResultsStore(() => window.localStorage, resultsHistoryKey(location.host));

// ---- the chart ----

// The result the chart and the export stand for: the one on view, else the
// host's latest session as far as the page has it.
function resultsCurrent() {
  if (resultsShown) return resultsShown;
  if (!resultsLive.snap) return null;
  return resultsBuild(resultsLive.snap, resultsLive.series, resultsExtra(resultsLive));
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
  const model = resultsChartModel(resultsCurrent(), resultsShown ? resultsShownKind : 'live');
  if (resultsDraw(resultsEl.canvas, resultsEl.body, model)) resultsDrawn = model;
}

// What the chart drew last, for tests and tools: a copy, never the page's own.
Object.defineProperty(window, 'zandrelChart', {
  get: () => (resultsDrawn ? JSON.parse(JSON.stringify(resultsDrawn)) : null),
});

// The figures a result of the live session carries besides its snapshot and series.
function resultsExtra(live) {
  return {
    dir: live.dir, host: live.host || env.host(), ping: env.ping(), version: env.version,
    responsiveness: env.responsiveness(),
  };
}

// ---- live session ----

// Reads the series of session `id` and keeps it, unless the page has moved
// on to another session or a read sent later was kept first.
async function resultsLoadSeries(id) {
  const live = resultsLive;
  const seq = ++live.seriesSent;
  const answer = await fetchSeries(id);
  if (live.id === id && seq > live.seriesApplied) {
    live.series = answer;
    live.seriesApplied = seq;
  }
}

// Re-reads the series of the live session; one request at a time.
async function resultsRefreshSeries() {
  const live = resultsLive;
  if (!live.id || live.seriesBusy) return;
  const id = live.id;
  live.seriesBusy = true;
  try {
    await resultsLoadSeries(id);
  } catch (err) {
    // The chart keeps what it had; the next read may succeed.
  } finally {
    live.seriesBusy = false;
  }
  if (live.id === id && !resultsShown) resultsScheduleDraw();
}

// Called with every snapshot the page renders.
export function resultsOnSnapshot(snap) {
  if (!snap || typeof snap !== 'object' || !snap.id) return;
  const live = resultsLive;
  if (live.id !== snap.id) {
    Object.assign(live, {
      id: snap.id, series: null, seriesBusy: false, sawLive: false, dir: '', host: null, saved: null, finishing: '',
      seriesApplied: live.seriesSent,
    });
    resultsRefreshSeries();
  }
  const wasLive = live.snap && isLive(live.snap);
  live.snap = snap;
  if (isLive(snap)) {
    live.sawLive = true;
    live.dir = env.dir() || live.dir;
    live.host = env.host();
  } else if (snap.state === 'stopped' && live.sawLive) {
    if (wasLive || !live.saved) resultsFinish(snap.id);
    else resultsUpdateSaved();
  }
  if (!resultsShown) resultsScheduleDraw();
}

// The session this page saw running has stopped: read its whole series and
// keep the result in the history.
async function resultsFinish(id) {
  const live = resultsLive;
  if (live.finishing === id) return;
  live.finishing = id;
  try {
    await resultsLoadSeries(id);
  } catch (err) {
    // Kept with the series read before.
  }
  live.finishing = '';
  if (live.id !== id || !live.snap) return;
  const result = resultsBuild(live.snap, live.series, resultsExtra(live));
  live.saved = result;
  resultsHistoryPut(result);
  if (!resultsShown) resultsScheduleDraw();
}

// Responsiveness figures may settle after the stop: the stored entry follows
// them for as long as the page shows that session.
function resultsUpdateSaved() {
  const saved = resultsLive.saved;
  if (saved && resultsStore.follow(saved, env.responsiveness()) && !resultsEl.history.hidden) resultsRenderHistory();
}

// ---- history ----

function resultsHistoryPut(result) {
  if (!result || !result.session.id) return;
  resultsStore.put(result);
  if (!resultsEl.history.hidden) resultsRenderHistory();
}

function resultsHistoryDelete(id) {
  resultsStore.delete(id);
  if (resultsShown && resultsShownKind === 'history' && resultsShown.session.id === id) resultsShowLive();
  resultsRenderHistory();
}

// Deletes the stored entries that fail their check, keeping the others as stored.
function resultsHistoryPurge() {
  resultsStore.purge();
  resultsRenderHistory();
}

function resultsButton(text, action, id) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'results-action';
  b.textContent = text;
  b.dataset.action = action;
  if (id) b.dataset.id = id;
  return b;
}

// Lists the entries that pass their check; those that do not are counted on
// a line of their own with a button that deletes them, and the whole store,
// readable or not, can be cleared.
function resultsRenderHistory() {
  const { entries, results: list, unreadable } = resultsStore.load();
  const bad = entries.length - list.length;
  const box = resultsEl.history;
  const rows = [];
  const head = document.createElement('div');
  head.className = 'history-head';
  const count = document.createElement('span');
  count.textContent = '本浏览器保存的结果 ' + list.length + ' / ' + RESULTS_HISTORY_MAX + '（只存在此浏览器，路由器不保存）';
  head.append(count);
  if (entries.length || unreadable) head.append(resultsButton('清空全部', 'clear'));
  rows.push(head);
  if (resultsStore.problem) {
    const p = document.createElement('div');
    p.className = 'history-empty';
    p.textContent = resultsStore.problem;
    rows.push(p);
  } else if (!entries.length) {
    const p = document.createElement('div');
    p.className = 'history-empty';
    p.textContent = '暂无历史记录：每次测试停止后，结果自动保存在这里。';
    rows.push(p);
  }
  if (bad) {
    const line = document.createElement('div');
    line.className = 'history-head history-bad';
    const note = document.createElement('span');
    note.textContent = bad + ' 条记录无法解析，未列出';
    line.append(note, resultsButton('删除无法解析的记录', 'purge'));
    rows.push(line);
  }
  for (const r of list) {
    const row = document.createElement('div');
    row.className = 'history-row';
    row.dataset.id = r.session.id;
    const when = document.createElement('time');
    when.textContent = formatTime(r.session.started_at).slice(0, 19);
    const what = document.createElement('span');
    what.className = 'history-figures';
    what.textContent = resultsSummaryText(r, true);
    const acts = document.createElement('span');
    acts.className = 'history-actions';
    acts.append(resultsButton('查看', 'open', r.session.id), resultsButton('JSON', 'json', r.session.id),
      resultsButton('CSV', 'csv', r.session.id), resultsButton('删除', 'delete', r.session.id));
    row.append(when, what, acts);
    rows.push(row);
  }
  box.replaceChildren(...rows);
}

// ---- views ----

function resultsShowLive() {
  resultsShown = null;
  resultsShownKind = '';
  resultsEl.summary.hidden = true;
  if (location.hash.startsWith(RESULTS_SHARE_PREFIX)) history.replaceState(null, '', location.pathname + location.search);
  resultsScheduleDraw();
}

function resultsShow(result, kind) {
  resultsShown = result;
  resultsShownKind = kind;
  const label = document.createElement('strong');
  label.textContent = kind === 'shared' ? '分享的结果' : '历史结果';
  const figures = document.createElement('span');
  figures.className = 'results-figures';
  figures.textContent = resultsSummaryText(result);
  resultsEl.summary.replaceChildren(label, figures, resultsButton('返回实时', 'live'));
  resultsEl.summary.hidden = false;
  resultsToggleHistory(false);
  resultsScheduleDraw();
}

function resultsToggleHistory(open) {
  resultsEl.history.hidden = !open;
  resultsEl.canvas.hidden = open;
  resultsEl.historyButton.classList.toggle('active', open);
  if (open) resultsRenderHistory();
  else resultsScheduleDraw();
}

// ---- export and share ----

function resultsDownload(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}


function resultsExport(result, kind) {
  if (!result) return;
  if (kind === 'csv') resultsDownload(resultsFileName(result, 'csv'), 'text/csv', resultsCSV(result));
  else resultsDownload(resultsFileName(result, 'json'), 'application/json', JSON.stringify(resultsForExport(result), null, 2) + '\n');
}

// Exports the result on view; a live session's series is read afresh first.
async function resultsExportCurrent(kind) {
  if (!resultsShown && resultsLive.id) {
    try {
      await resultsLoadSeries(resultsLive.id);
    } catch (err) {
      // Exported with the series the page has.
    }
  }
  resultsExport(resultsCurrent(), kind);
}

function resultsShare() {
  const result = resultsCurrent();
  if (!result) {
    resultsEl.share.hidden = false;
    resultsEl.link.value = '';
    resultsEl.note.textContent = '还没有可分享的结果';
    return;
  }
  const link = location.origin + location.pathname + resultsEncodeShare(result);
  resultsEl.link.value = link;
  resultsEl.note.textContent = '链接只含摘要，数据在 # 之后，不会发送到路由器';
  resultsEl.share.hidden = false;
  resultsEl.link.select();
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(link).then(() => { resultsEl.note.textContent = '已复制 · ' + resultsEl.note.textContent; }, () => {});
  }
}

let resultsClearArmed = 0;

function resultsOnClick(e) {
  const b = e.target.closest('button[data-action]');
  if (!b) return;
  const id = b.dataset.id || '';
  const stored = () => resultsStore.read().find((r) => r.session.id === id) || null;
  switch (b.dataset.action) {
    case 'json': case 'csv':
      if (id) resultsExport(stored(), b.dataset.action);
      else resultsExportCurrent(b.dataset.action);
      break;
    case 'share': resultsShare(); break;
    case 'history': resultsToggleHistory(resultsEl.history.hidden); break;
    case 'live': resultsShowLive(); break;
    case 'open': {
      const r = stored();
      if (r) resultsShow(r, 'history');
      break;
    }
    case 'delete': resultsHistoryDelete(id); break;
    case 'purge': resultsHistoryPurge(); break;
    case 'clear':
      // A second click within three seconds clears.
      if (Date.now() - resultsClearArmed < 3000) {
        resultsClearArmed = 0;
        resultsStore.clear();
        if (resultsShownKind === 'history') resultsShowLive();
        resultsRenderHistory();
      } else {
        resultsClearArmed = Date.now();
        b.textContent = '再点一次确认清空';
      }
      break;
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
      resultsShown = null;
      resultsShownKind = '';
      resultsEl.summary.hidden = true;
    }
    if (!shown) {
      history.replaceState(null, '', location.pathname + location.search);
      resultsEl.share.hidden = false;
      resultsEl.note.textContent = '分享链接无法解析';
    }
  }
  resultsScheduleDraw();
}

// Re-reads the series while the session the page shows runs.
export function resultsTick() {
  const snap = resultsLive.snap;
  if (snap && isLive(snap)) resultsRefreshSeries();
}

// Wires the panel to the page (`pageEnv`: see `env`) and shows what the
// page's address asks for.
export function resultsConnect(pageEnv) {
  env = pageEnv;
  resultsEl.panel.addEventListener('click', resultsOnClick);
  new ResizeObserver(resultsScheduleDraw).observe(resultsEl.body);
  resultsOpenFragment();
}
