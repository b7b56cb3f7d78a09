// Console entry: starts, joins and stops the host's one duplex test, and
// wires the page's parts together. It owns the test state (changed only
// through the transitions of ./js/state.js), the timers and the requests;
// the parts draw from what it hands them.

import { MAX_THREADS, TIMELINE_HEAD, VERSION } from './js/build.js';
import * as hostAPI from './js/api.js';
import * as test from './js/state.js';
import { DOWNLOAD_WINDOW, StreamWorkers, Streams } from './js/streams.js';
import { HOST_FIGURES_UNKNOWN, View } from './js/render.js';
import { ResultsPanel } from './js/panel.js';
import { RESULTS_SERIES_PERIOD_MS, Results } from './js/results.js';
import { ResultsStore, resultsHistoryKey } from './js/store.js';
import { RPM_LOADED_PERIOD_MS, Responsiveness } from './js/responsiveness.js';
import { language, languageChoice, setLanguage, text } from './js/texts.js';
import { LANGUAGE_STORAGE_KEY, applyPageTexts } from './js/page_texts.js';
import { THEME_STORAGE_KEY, applyTheme, themeChoice } from './js/theme.js';
import { LinkLine } from './js/link.js';

const POLL_PERIOD_MS = 500;
const KEEPER_PERIOD_MS = 500;
const SYSTEM_PERIOD_MS = 1000;
// Up to this many streams get a worker each; beyond, the workers share them
// (docs/development.md has the measurements: one worker per stream opened 64
// streams twice as slowly, and on a busy 2-core machine 8 busy workers
// starved the page's own drawing where 4 did not).
const STREAM_WORKERS = 4;

// The page's language and theme, chosen before anything is written: the
// language from ?lang= (kept as the choice from then on) or the one stored,
// the theme as stored. A browser that refuses storage gets the defaults.
function stored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    return null;
  }
}

function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    // Chosen for this page only.
  }
}

const askedLanguage = new URLSearchParams(location.search).get('lang');
setLanguage(languageChoice(askedLanguage, stored(LANGUAGE_STORAGE_KEY)));
if (askedLanguage === language()) store(LANGUAGE_STORAGE_KEY, language());
applyPageTexts(document);
// The theme, and the browser's own bars in the colour of the page's.
function showTheme(choice) {
  applyTheme(document, choice);
  const bar = getComputedStyle(document.documentElement).getPropertyValue('--browser-bar').trim();
  const meta = document.querySelector('meta[name=theme-color]');
  if (meta && bar) meta.content = bar;
}
showTheme(themeChoice(stored(THEME_STORAGE_KEY)));

let state = test.initialState();
let hostFigures = HOST_FIGURES_UNKNOWN;  // the resource texts shown
let ping = null;                         // the /api/ping answer

const view = new View(document);
view.relabel();

// The directions the boxes ask for: 'both', 'dl', 'ul', or '' for none.
function directions() {
  const dl = view.el.dirDL.checked;
  const ul = view.el.dirUL.checked;
  if (dl && ul) return 'both';
  if (dl) return 'dl';
  if (ul) return 'ul';
  return '';
}

const workers = new StreamWorkers(
  () => new Worker(new URL('./js/stream_worker.js', import.meta.url), { type: 'module' }), STREAM_WORKERS);

const streams = new Streams({
  WebSocket: () => (workers.ready() ? workers.Socket : window.WebSocket),
  now: () => performance.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  test: () => state,
  dir: directions,
  // The first stream also carries the host's snapshot: Chromium, once its
  // streams keep its network thread busy, holds the page's own requests
  // back for seconds, while the streams' messages still flow.
  url: (index, dir) => hostAPI.streamURL(state.sessionID, index, dir, DOWNLOAD_WINDOW, index === 0),
  changed: () => view.renderStreamState(streams.openCount(), state.targetThreads),
  pushed: (text) => statusPushed(text),
});

// The client's own link, beside the client line (asked at load and as each
// test starts and ends); during a test its Wi-Fi figures come from the series.
const linkLine = new LinkLine({
  line: document.querySelector('.statusbar .client-link'),
  against: document.querySelector('.limit-line .link-against'),
  fetchLink: hostAPI.fetchLink,
  series: () => results.live.series,
});

const results = new Results({
  panel: new ResultsPanel(window),
  store: new ResultsStore(() => window.localStorage, resultsHistoryKey(location.host), () => Date.now()),
  fetchSeries: hostAPI.fetchSeries,
  location: window.location,
  history: window.history,
  clipboard: () => (navigator.clipboard && window.isSecureContext ? navigator.clipboard : null),
  frame: (fn) => requestAnimationFrame(fn),
  now: () => Date.now(),
  version: VERSION,
  dir: directions,
  host: () => hostFigures,
  ping: () => ping,
  link: () => linkLine.record,
});
// What the results chart drew last (see Results.chart).
Object.defineProperty(window, 'zandrelChart', { get: () => results.chart() });

const responsiveness = new Responsiveness({
  now: () => performance.now(),
  loading: () => test.loading(state),
  session: () => state.sessionID,
  changed: (figures, live) => {
    if (responsiveness.published) window.zandrelResponsiveness = responsiveness.published;
    results.onResponsiveness(responsiveness.published);
    view.renderResponsiveness(figures, live);
  },
});
window.zandrelResponsiveness = null;
// Tests hand the results figures of their own through this (see Results.useFigures).
window.zandrelResultsFigures = (figures) => results.useFigures(figures);

function renderSnapshot(snap) {
  const news = test.timelineNews(state, snap, TIMELINE_HEAD);
  state = news.state;
  view.renderSnapshot(snap, news.events);
  view.renderStreamState(streams.openCount(), state.targetThreads);
  results.onSnapshot(snap);
  responsiveness.onSnapshot(snap);
  linkLine.onSnapshot(snap);
}

async function pollStatus() {
  const sent = test.pollSent(state);
  state = sent.state;
  let snap;
  try {
    snap = await hostAPI.fetchStatus();
  } catch (err) {
    const failed = test.statusFailed(state, sent.seq);
    state = failed.state;
    if (failed.unreachable) view.setStatus('interrupted', () => text('status.unreachable'));
    return;
  }
  statusArrived(sent.seq, snap);
}

// A snapshot the host sent on a stream counts as the answer to a poll sent
// as it arrived.
function statusPushed(text) {
  let snap;
  try {
    snap = JSON.parse(text);
  } catch (err) {
    return;
  }
  if (!snap || typeof snap !== 'object') return;
  const sent = test.pollSent(state);
  state = sent.state;
  statusArrived(sent.seq, snap);
}

function statusArrived(seq, snap) {
  const step = test.statusAnswered(state, seq, snap);
  if (!step.render) {
    state = step.state;
    if (step.lost) {
      // Ends the page's test as a stop would, keeping the figures last shown:
      // the host's own figures describe a session that is not this page's.
      streams.close();
      view.renderControls(state);
      view.setStatus('stopped', () => text('status.restarted'));
    }
    return;
  }
  // The snapshot is shown as the page stood when it arrived; then the page
  // joins, keeps or ends the session it describes.
  renderSnapshot(snap);
  state = { ...step.state, lastEventCount: state.lastEventCount };
  if (step.adopt) {
    streams.close();
    view.renderThreads(snap.threads);
    view.renderControls(state);
  }
  if (step.ensure) streams.ensure();
  if (step.end) {
    streams.close();
    view.renderControls(state);
  }
}

async function refreshSystem() {
  try {
    hostFigures = view.renderSystem(await hostAPI.fetchSystem());
  } catch (err) {
    hostFigures = view.renderSystem(null);
  }
}

async function loadClient() {
  try {
    const p = await hostAPI.fetchPing();
    if (!p) return;
    ping = p;
    view.renderClient(p);
  } catch (err) {
    // The line keeps its text.
  }
}

async function startTest() {
  const threads = test.parseThreads(view.el.threads.value, MAX_THREADS);
  view.renderThreads(threads);
  const answer = await hostAPI.postStart(threads);
  if (answer.conflict) {
    await pollStatus();
    return;
  }
  state = test.started(state, answer.session);
  view.clearTimeline();
  view.renderControls(state);
  refreshSystem();
  streams.ensure();
  await pollStatus();
}

async function stopTest() {
  if (!state.sessionID || state.stopping) return;
  state = test.stopBegun(state);
  view.renderControls(state);
  streams.close();
  try {
    const snap = await hostAPI.postStop(state.sessionID);
    if (snap) renderSnapshot(snap);
  } catch (err) {
    // The next poll shows the host's state.
  }
  state = test.stopEnded(state);
  view.renderControls(state);
}

// Leaving the page stops the test explicitly, so that the host does not
// record the page's streams going away as a link interruption.
function stopOnUnload() {
  if (state.running && state.sessionID) hostAPI.postStopOnUnload(state.sessionID);
  streams.close();
}

// ---- start-up ----

view.el.start.addEventListener('click', () => {
  startTest().catch((err) => view.setStatus('error', err && err.message ? err.message : String(err)));
});
view.el.stop.addEventListener('click', () => {
  stopTest();
});
window.addEventListener('beforeunload', stopOnUnload);

// The language and theme switches, showing the choices in force.
const languageSwitch = document.querySelector('.lang-switch');
const themeSwitch = document.querySelector('.theme-switch');
languageSwitch.value = language();
themeSwitch.value = themeChoice(stored(THEME_STORAGE_KEY));
languageSwitch.addEventListener('change', () => {
  setLanguage(languageSwitch.value);
  store(LANGUAGE_STORAGE_KEY, language());
  applyPageTexts(document);
  view.relabel();
  results.relabel();
  linkLine.relabel();
});
themeSwitch.addEventListener('change', () => {
  const choice = themeChoice(themeSwitch.value);
  store(THEME_STORAGE_KEY, choice);
  showTheme(choice);
  results.scheduleDraw();
});
// The chart takes its colours from the style sheet when it draws.
window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => {
  showTheme(themeSwitch.value);
  results.scheduleDraw();
});

results.connect();
loadClient();
linkLine.refresh();
refreshSystem();
pollStatus();

setInterval(() => {
  if (state.running) refreshSystem();
}, SYSTEM_PERIOD_MS);
setInterval(pollStatus, POLL_PERIOD_MS);
setInterval(() => {
  streams.ensure();
  streams.release();
}, KEEPER_PERIOD_MS);
setInterval(() => results.tick(), RESULTS_SERIES_PERIOD_MS);
setInterval(() => responsiveness.tick(), RPM_LOADED_PERIOD_MS);
