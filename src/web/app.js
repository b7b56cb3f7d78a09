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
import { CardView } from './js/card_view.js';
import { resultCard, resultCardOf } from './js/result_card.js';
import { linkState, linkStateText } from './js/link_state.js';
import { lengthDue, loadLength, parseLength, saveLength } from './js/test_length.js';
import { formatDuration } from './js/format.js';
import { language, languageChoice, setLanguage, text } from './js/texts.js';
import { LANGUAGE_STORAGE_KEY, applyPageTexts } from './js/page_texts.js';
import { THEME_STORAGE_KEY, applyTheme, themeChoice } from './js/theme.js';
import { LinkLine } from './js/link.js';

const POLL_PERIOD_MS = 500;
const KEEPER_PERIOD_MS = 500;
const SYSTEM_PERIOD_MS = 1000;
const CLOCK_PERIOD_MS = 250;  // the elapsed time and the state line follow the clock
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
document.documentElement.classList.remove('texts-pending');  // see index.html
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
const card = new CardView(document);

// The test length set (s, 0: unlimited), and the test this page started
// with the length it had then: only that test is stopped at its length.
const storage = () => window.localStorage;
let testLength = loadLength(storage);
let ownRun = { id: '', length: 0 };
// What the page knows of its connection to the host (see link_state.js).
const link = { failingSince: null, failedSeq: 0, lastAnswerAt: NaN, lostAt: NaN, snap: null };
// The elapsed time runs on between the host's answers and through an
// outage: the host's figure and when the page had it (performance.now()).
let clock = { seconds: 0, at: NaN, shown: 0 };
// What the result card shows: the ended test of the host's status (`live`),
// or a stored or shared result on view (`onView`), which takes precedence.
let ended = { id: '', snap: null, series: null, source: 'live' };
let onView = null;
let measured = null;  // the run's measured responsiveness figures
let linkNow = { kind: '', since: NaN, stale: false };  // the state line's latest decision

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
  shown: (result, kind) => {
    onView = result ? { result, kind } : null;
    drawCard();
  },
});
// What the results chart drew last (see Results.chart).
Object.defineProperty(window, 'zandrelChart', { get: () => results.chart() });

const responsiveness = new Responsiveness({
  now: () => performance.now(),
  loading: () => test.loading(state),
  session: () => state.sessionID,
  changed: (figures, live, measuredNow) => {
    if (responsiveness.published) window.zandrelResponsiveness = responsiveness.published;
    results.onResponsiveness(responsiveness.published);
    measured = measuredNow || figures;
    view.renderResponsiveness(measured, live);
    if (ended.id && !onView) drawCard();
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
  snapshotShown(snap);
}

// ---- the result card, the test length, the state line ----

// The responsiveness figures of session `id`, when this page's run measured it.
function figuresFor(id) {
  return responsiveness.run && responsiveness.run.session === id ? measured : null;
}

function drawCard() {
  if (onView) {
    card.renderCard(resultCardOf(onView.result, onView.kind));
    return;
  }
  if (!ended.snap) {
    card.renderCard(null, state.running ? 'running' : 'empty');
    return;
  }
  const id = ended.id;
  card.renderCard(resultCard(ended.snap, ended.series, figuresFor(id), {
    source: ended.source,
    directions: results.live.id === id ? results.live.dir : '',
    target: ownRun.id === id ? ownRun.length : 0,
  }));
}

// The test of `snap` has ended (`source` 'live'), or the host lost it
// ('lost'): the card shows its result, with the series once read.
function showEnded(snap, source) {
  const again = ended.id === snap.id && ended.source === source;
  ended = { id: snap.id, snap, series: again ? ended.series : null, source };
  drawCard();
  if (again && ended.series) return;
  hostAPI.fetchSeries(snap.id).then((series) => {
    if (ended.id !== snap.id || ended.source !== source) return;
    ended.series = series;
    drawCard();
  }, () => {
    // The card keeps its figures without the best second.
  });
}

function snapshotShown(snap) {
  if (!snap || typeof snap !== 'object') return;
  link.snap = snap;
  if (test.isLive(snap)) {
    clock = { seconds: Number(snap.elapsed_seconds) || 0, at: performance.now(), shown: clock.shown };
    if (ended.snap && ended.id !== snap.id) ended = { id: '', snap: null, series: null, source: 'live' };
    if (!ended.snap) drawCard();
  } else if (snap.state === 'stopped' && snap.id) {
    const same = ended.id === snap.id && ended.snap && ended.snap.elapsed_seconds === snap.elapsed_seconds &&
      ended.snap.download_bytes === snap.download_bytes && ended.snap.upload_bytes === snap.upload_bytes;
    if (!same) showEnded(snap, 'live');
  }
  if (test.loading(state) && ownRun.id === state.sessionID && snap.id === state.sessionID &&
      lengthDue(ownRun.length, Number(snap.elapsed_seconds))) {
    stopTest();
  }
  renderPhase();
}

// The labels, the test length control and the timeline note as the test stands.
function renderPhase() {
  const shown = link.snap;
  card.renderMoment(state.running ? (linkNow.stale ? 'stale' : 'live') : shown && shown.id ? 'last' : 'idle');
  card.renderLength(testLength, state.running);
  const own = state.sessionID !== '' && shown && shown.id === state.sessionID;
  card.renderTimelineNote(test.loading(state) ? 'running' : own && shown.state === 'stopped' ? 'ended' : '');
}

function tickClock() {
  const now = Date.now();
  const s = linkState({
    running: state.running, stopping: state.stopping, lost: state.keptFor !== null, lostAt: link.lostAt,
    failingSince: link.failingSince, lastAnswerAt: link.lastAnswerAt, snap: link.snap, now,
  });
  card.renderState(s.kind, linkStateText(s, now), s.stale);
  if (s.stale !== linkNow.stale) {
    linkNow = s;
    renderPhase();
  }
  linkNow = s;
  if (test.loading(state) && Number.isFinite(clock.at)) {
    const seconds = Math.max(clock.seconds + (performance.now() - clock.at) / 1000, clock.shown);
    clock.shown = seconds;
    view.el.elapsed.textContent = formatDuration(seconds);
  }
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
    if (sent.seq > link.failedSeq) {
      link.failedSeq = sent.seq;
      if (link.failingSince === null) link.failingSince = Date.now();
    }
    if (failed.unreachable) view.setStatus('interrupted', () => text('status.unreachable'));
    return;
  }
  // An answer to a request sent before one that failed says nothing of now.
  if (sent.seq > link.failedSeq) {
    link.failingSince = null;
    link.lastAnswerAt = Date.now();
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
  link.lastAnswerAt = Date.now();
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
      link.lostAt = Date.now();
      if (link.snap && link.snap.id) showEnded(link.snap, 'lost');
      renderPhase();
      tickClock();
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
    link.failingSince = null;
    link.lastAnswerAt = Date.now();
    renderPhase();
  }
  if (step.ensure) streams.ensure();
  if (step.end) {
    streams.close();
    view.renderControls(state);
    renderPhase();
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
  ownRun = { id: state.sessionID, length: testLength };
  link.lastAnswerAt = Date.now();
  link.failingSince = null;
  clock = { seconds: 0, at: performance.now(), shown: 0 };
  ended = { id: '', snap: null, series: null, source: 'live' };
  view.clearTimeline();
  view.renderControls(state);
  drawCard();
  renderPhase();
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
  renderPhase();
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
card.wireLength((value) => {
  testLength = parseLength(value);
  saveLength(storage, testLength);
});
card.renderTitles();
renderPhase();
drawCard();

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
  // The card, the test length and the state line write their texts as
  // they draw: drawn again, they are in the new language.
  card.relabel();
  renderPhase();
  drawCard();
  tickClock();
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
setInterval(tickClock, CLOCK_PERIOD_MS);
