// Console script: starts, joins and stops the host's one duplex test, keeps
// one WebSocket stream per thread open, pushes upload data on them, and
// renders the host's status, resources and link timeline.
//
// Everything runs on the page's single event loop. `running`, `stopping` and
// the `streams` map are the guards: `openStream` checks them, and a record
// sits in `streams` from the moment its socket is created, so no path ever
// opens two streams for one thread index.
'use strict';

const UPLOAD_HIGH_WATER = 4 * 1024 * 1024;  // bytes queued on a socket before its pump waits
const UPLOAD_BURST = 4;                      // messages per pump tick at most
const RECONNECT_DELAY_MS = 500;
const POLL_PERIOD_MS = 500;
const KEEPER_PERIOD_MS = 500;
const SYSTEM_PERIOD_MS = 1000;
// Chromium opens the WebSockets of one host one at a time, and while open
// streams push upload data the openings queued behind them can stall for tens
// of seconds. So while streams are still opening only one upload pump runs
// (the host keeps seeing data), and the others start once every stream of the
// target is open, or once no stream has opened for this long (one that cannot
// open must not hold back the others).
const PUMP_HOLD_MS = 2000;
// Timeline events the host keeps from the start of a session, however many
// it drops later (the host's limits::kTimelineHead).
const TIMELINE_HEAD = 64;

let sessionID = '';
let targetThreads = 0;
let running = false;
let stopping = false;
let lastEventCount = 0;
let lastOpenAt = 0;  // performance.now() of the latest stream opening
const streams = new Map();  // thread index -> { socket, sender, dir }
const uploadChunk = new Uint8Array(256 * 1024);  // shared by every stream; never written

// Status answers are applied in the order their requests were sent, and an
// answer to a request sent before this page's last start or stop ended is
// dropped: it describes the session as it was before.
let pollsSent = 0;
let pollFloor = 0;
// The first poll that can speak about this page's session: polls sent before
// the page knew the session may have been answered before the host had it.
let sessionPollFloor = 0;
// After a test that the host lost, the page keeps showing that test's figures
// for as long as the host's answers describe the same state (`hostKey`).
let keptFor = null;

const el = {
  status: document.getElementById('status'),
  downloadCurrent: document.getElementById('download-current'),
  downloadPeak: document.getElementById('download-peak'),
  downloadAverage: document.getElementById('download-average'),
  downloadBytes: document.getElementById('download-bytes'),
  uploadCurrent: document.getElementById('upload-current'),
  uploadPeak: document.getElementById('upload-peak'),
  uploadAverage: document.getElementById('upload-average'),
  uploadBytes: document.getElementById('upload-bytes'),
  threads: document.getElementById('threads'),
  dirDL: document.getElementById('dir-dl'),
  dirUL: document.getElementById('dir-ul'),
  start: document.getElementById('start'),
  stop: document.getElementById('stop'),
  cpuTotal: document.getElementById('cpu-total'),
  cpuCores: document.getElementById('cpu-cores'),
  memoryPercent: document.getElementById('memory-percent'),
  memoryDetail: document.getElementById('memory-detail'),
  sessionMeta: document.getElementById('session-meta'),
  timeline: document.getElementById('timeline'),
  clientAddress: document.getElementById('client-address'),
  elapsed: document.getElementById('elapsed'),
  streamState: document.getElementById('stream-state'),
};

// ---- addresses ----

function api(path) {
  return location.protocol + '//' + location.host + path;
}

function wsAPI(path) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return scheme + '//' + location.host + path;
}

function streamDir() {
  const dl = el.dirDL.checked;
  const ul = el.dirUL.checked;
  if (dl && ul) return 'both';
  if (dl) return 'dl';
  if (ul) return 'ul';
  return '';
}

function streamURL(index, dir) {
  return wsAPI('/api/test/stream') +
    '?id=' + encodeURIComponent(sessionID) +
    '&thread=' + index +
    '&dir=' + dir +
    '&r=' + Math.random();
}

// ---- formats ----

function finiteOr0(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function fmt(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(1) : '0.0';
}

function formatBytes(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = finiteOr0(bytes);
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit++;
  }
  return (unit === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[unit];
}

function formatMemory(kib) {
  const v = finiteOr0(kib);
  if (v >= 1048576) return (v / 1048576).toFixed(2) + ' GiB';
  return (v / 1024).toFixed(1) + ' MiB';
}

function pad(n, width) {
  return String(n).padStart(width, '0');
}

function formatDuration(seconds) {
  const s = finiteOr0(seconds);
  const total = s > 0 ? Math.floor(s) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return pad(h, 2) + ':' + pad(m, 2) + ':' + pad(total % 60, 2);
}

function formatOutage(ms) {
  const v = finiteOr0(ms);
  if (v < 1000) return v + ' ms';
  if (v < 60000) return (v / 1000).toFixed(2) + ' 秒';
  const minutes = Math.floor(v / 60000);
  return minutes + ' 分 ' + ((v - minutes * 60000) / 1000).toFixed(1) + ' 秒';
}

function formatTime(text) {
  if (!text) return '--:--:--.---';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2) + ' ' +
    pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' +
    pad(d.getMilliseconds(), 3);
}

// ---- rendering ----

function setStatus(state, text) {
  el.status.className = 'status ' + state;
  el.status.textContent = text;
}

function updateControls() {
  el.start.disabled = running;
  el.stop.disabled = !running || stopping;
  el.threads.disabled = running;
}

function openStreamCount() {
  let open = 0;
  for (const rec of streams.values()) {
    if (rec.socket.readyState === WebSocket.OPEN) open++;
  }
  return open;
}

function updateStreamState() {
  el.streamState.textContent = 'FULL DUPLEX ' + openStreamCount() + '/' + targetThreads;
}

function speedsText(ev) {
  return '中断前 ↓ ' + fmt(ev.download_mbps) + ' Mbps · ↑ ' + fmt(ev.upload_mbps) + ' Mbps';
}

// Row kind, title and detail for each event type that the timeline shows.
const EVENT_ROWS = {
  interrupted: (ev) => ['interrupted', '连接中断', speedsText(ev)],
  resumed: (ev) => ['resumed', '连接恢复，继续压测',
    '中断持续 ' + formatOutage(ev.outage_ms) + ' · ' + speedsText(ev)],
  stalled: (ev) => ['interrupted', '数据流停滞（连接仍在线）', speedsText(ev)],
  flow_resumed: (ev) => ['resumed', '数据流恢复',
    '停滞持续 ' + formatOutage(ev.outage_ms) + ' · ' + speedsText(ev)],
};

function appendLog(kind, timeText, title, detail) {
  const placeholder = el.timeline.querySelector('.empty');
  if (placeholder) placeholder.remove();
  const row = document.createElement('div');
  row.className = 'log-row ' + kind;
  const time = document.createElement('time');
  time.textContent = timeText;
  const marker = document.createElement('span');
  marker.className = 'marker';
  const body = document.createElement('div');
  const strong = document.createElement('strong');
  strong.textContent = title;
  body.appendChild(strong);
  if (detail) {
    const span = document.createElement('span');
    span.textContent = detail;
    body.appendChild(span);
  }
  row.append(time, marker, body);
  el.timeline.appendChild(row);
  el.timeline.scrollTop = el.timeline.scrollHeight;
}

function appendEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  const make = Object.prototype.hasOwnProperty.call(EVENT_ROWS, ev.type) ? EVENT_ROWS[ev.type] : null;
  if (!make) return;
  const [kind, title, detail] = make(ev);
  appendLog(kind, formatTime(ev.at), title, detail);
}

function renderSnapshot(snap) {
  el.downloadCurrent.textContent = fmt(snap.download_mbps);
  el.uploadCurrent.textContent = fmt(snap.upload_mbps);
  el.downloadPeak.textContent = fmt(snap.peak_download_mbps);
  el.uploadPeak.textContent = fmt(snap.peak_upload_mbps);
  el.downloadAverage.textContent = fmt(snap.average_download_mbps);
  el.uploadAverage.textContent = fmt(snap.average_upload_mbps);
  el.downloadBytes.textContent = formatBytes(snap.download_bytes);
  el.uploadBytes.textContent = formatBytes(snap.upload_bytes);
  el.elapsed.textContent = formatDuration(snap.elapsed_seconds);

  updateStreamState();
  resultsOnSnapshot(snap);

  if (snap.id) {
    const active = snap.active_streams === undefined || snap.active_streams === null ? 0 : snap.active_streams;
    el.sessionMeta.textContent = 'SESSION ' + String(snap.id).slice(0, 10) + ' · ' + active + '/' +
      snap.threads + ' STREAMS · ' + formatDuration(snap.elapsed_seconds);
  }

  if (snap.state === 'running') setStatus('running', '全双工运行中');
  else if (snap.state === 'interrupted') setStatus('interrupted', '链路中断 ' + formatTime(snap.interrupted_at));
  else if (snap.state === 'stopped') setStatus('stopped', '已停止');

  // The host keeps a session's first TIMELINE_HEAD events and its latest
  // ones, and counts in `events_dropped` those it left out between the two:
  // entry i is event i of the session in the head, event i + dropped after
  // it. `lastEventCount` counts the session's events, dropped ones included.
  const events = Array.isArray(snap.events) ? snap.events : [];
  const dropped = Number.isInteger(snap.events_dropped) && snap.events_dropped > 0 ? snap.events_dropped : 0;
  let first = lastEventCount;
  if (dropped > 0 && lastEventCount > TIMELINE_HEAD) first = Math.max(TIMELINE_HEAD, lastEventCount - dropped);
  for (let i = first; i < events.length; i++) appendEvent(events[i]);
  lastEventCount = events.length + dropped;

  responsivenessSnapshot(snap);
}

// ---- streams ----

function stopSender(rec) {
  if (rec.sender !== null) {
    clearInterval(rec.sender);
    rec.sender = null;
  }
}

// One pump step: top the socket's send queue up to the high-water mark.
function pumpUpload(socket) {
  if (socket.readyState !== WebSocket.OPEN || socket.bufferedAmount > UPLOAD_HIGH_WATER) return;
  for (let i = 0; i < UPLOAD_BURST; i++) {
    socket.send(uploadChunk);
    if (socket.bufferedAmount > UPLOAD_HIGH_WATER) return;
  }
}

// Starts the upload pumps of open upload streams: all of them, or while
// streams are still opening (PUMP_HOLD_MS) one at most.
function releasePumps() {
  const held = openStreamCount() < targetThreads && performance.now() - lastOpenAt < PUMP_HOLD_MS;
  let pumping = 0;
  for (const rec of streams.values()) {
    if (rec.sender !== null) pumping++;
  }
  for (const rec of streams.values()) {
    if (held && pumping > 0) return;
    if (rec.dir !== 'dl' && rec.sender === null && rec.socket.readyState === WebSocket.OPEN) {
      rec.sender = setInterval(pumpUpload, 0, rec.socket);
      pumping++;
    }
  }
}

function openStream(index) {
  if (!running || stopping || streams.has(index)) return;
  // A reopening scheduled for an earlier, larger session may come after a
  // smaller one was adopted: indexes beyond the target stay closed.
  if (index >= targetThreads) return;
  const dir = streamDir();
  if (!dir) return;

  const socket = new WebSocket(streamURL(index, dir));
  socket.binaryType = 'arraybuffer';
  const rec = { socket, sender: null, dir };
  streams.set(index, rec);

  socket.onopen = () => {
    lastOpenAt = performance.now();
    updateStreamState();
    releasePumps();
  };
  socket.onerror = () => socket.close();
  socket.onclose = () => {
    stopSender(rec);
    if (streams.get(index) === rec) streams.delete(index);
    updateStreamState();
    if (running && !stopping) setTimeout(openStream, RECONNECT_DELAY_MS, index);
  };
}

function ensureStreams() {
  if (!running || stopping || !sessionID) return;
  for (let i = 0; i < targetThreads; i++) {
    if (!streams.has(i)) openStream(i);
  }
}

function closeStreams() {
  for (const rec of streams.values()) {
    stopSender(rec);
    rec.socket.close();
  }
  streams.clear();
  updateStreamState();
}

// ---- requests ----

function hostKey(snap) {
  return snap.state + ' ' + (snap.id || '');
}

// Whether an answer shows that the host no longer has this page's session:
// it is idle (its process started again since) or it holds another session
// that is not live.
function sessionLost(snap) {
  return snap.state === 'idle' || (snap.state === 'stopped' && snap.id !== sessionID);
}

// Ends the page's test as a stop would, keeping the figures last shown: the
// host's own figures describe a session that is not this page's.
function endLostSession(snap) {
  running = false;
  stopping = false;
  closeStreams();
  updateControls();
  keptFor = hostKey(snap);
  setStatus('stopped', '路由器已重启，测试已结束');
}

async function pollStatus() {
  const seq = ++pollsSent;
  let snap;
  try {
    const res = await fetch(api('/api/test/status'), { cache: 'no-store' });
    if (!res.ok) throw new Error('status ' + res.status);
    snap = await res.json();
    if (!snap || typeof snap !== 'object') throw new Error('unreadable status');
  } catch (err) {
    if (seq < pollFloor) return;
    pollFloor = seq;
    if (running && !stopping) setStatus('interrupted', '路由器不可达，等待重连');
    return;
  }
  if (seq < pollFloor) return;
  pollFloor = seq;

  const live = (snap.state === 'running' || snap.state === 'interrupted') && snap.id;
  if (running && !stopping && !live) {
    // Sent before the page knew its session: the host may have answered
    // before it had the session.
    if (seq < sessionPollFloor) return;
    if (sessionLost(snap)) {
      endLostSession(snap);
      return;
    }
  }
  if (keptFor !== null) {
    if (hostKey(snap) === keptFor) return;
    keptFor = null;
  }

  renderSnapshot(snap);

  if (live) {
    if (!running || sessionID !== snap.id) {
      closeStreams();
      sessionID = snap.id;
      targetThreads = snap.threads;
      el.threads.value = String(snap.threads);
      running = true;
      stopping = false;
      sessionPollFloor = pollsSent + 1;
      updateControls();
    }
    ensureStreams();
  } else if (snap.state === 'stopped') {
    running = false;
    stopping = false;
    closeStreams();
    updateControls();
  }
}

async function refreshSystem() {
  try {
    const res = await fetch(api('/api/system'), { cache: 'no-store' });
    if (!res.ok) throw new Error('status ' + res.status);
    const sys = await res.json();
    el.cpuTotal.textContent = fmt(sys.cpu_percent) + '%';
    const cores = sys.cpu_core_percent;
    el.cpuCores.textContent = Array.isArray(cores) && cores.length > 0
      ? cores.map((c) => String(c.name ?? '').toUpperCase() + ' ' + fmt(c.percent) + '%').join(' · ')
      : 'CPU cores —';
    el.memoryPercent.textContent = fmt(sys.mem_used_percent) + '%';
    el.memoryDetail.textContent = formatMemory(sys.mem_used_kb) + ' / ' + formatMemory(sys.mem_total_kb);
  } catch (err) {
    el.cpuTotal.textContent = '—';
    el.cpuCores.textContent = 'CPU cores —';
    el.memoryPercent.textContent = '—';
    el.memoryDetail.textContent = '— / —';
  }
}

async function loadClient() {
  try {
    const res = await fetch(api('/api/ping'), { cache: 'no-store' });
    if (!res.ok) return;
    const p = await res.json();
    resultsPing = p;
    let text = 'client: ' + (p.client_ip || '—') + ' → router: ' + (p.server_ip || '—') +
      ' · ' + (p.server_interface || 'unknown');
    if (Array.isArray(p.lower_interfaces) && p.lower_interfaces.length > 0) {
      text += ' → ' + p.lower_interfaces.join(',');
    }
    const link = p.link_carrier === '1' ? 'UP' : p.link_carrier === '0' ? 'DOWN' : 'UNKNOWN';
    el.clientAddress.textContent = text + ' · LINK ' + link;
  } catch (err) {
    // The line keeps its text.
  }
}

function parseThreads(text) {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 4;
  return Math.min(64, Math.max(1, n));
}

async function startTest() {
  const threads = parseThreads(el.threads.value);
  el.threads.value = String(threads);
  const res = await fetch(api('/api/test/start'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ threads }),
  });
  if (res.status === 409) {
    await pollStatus();
    return;
  }
  if (!res.ok) throw new Error(await res.text());
  const session = await res.json();
  pollFloor = pollsSent + 1;
  sessionPollFloor = pollFloor;
  keptFor = null;
  sessionID = session.id;
  targetThreads = session.threads;
  running = true;
  stopping = false;
  lastEventCount = 0;
  el.timeline.replaceChildren();
  updateControls();
  refreshSystem();
  ensureStreams();
  await pollStatus();
}

function stopURL() {
  return api('/api/test/stop?id=' + encodeURIComponent(sessionID));
}

async function stopTest() {
  if (!sessionID || stopping) return;
  stopping = true;
  updateControls();
  closeStreams();
  try {
    const res = await fetch(stopURL(), { method: 'POST' });
    if (res.ok) renderSnapshot(await res.json());
  } catch (err) {
    // The next poll shows the host's state.
  }
  pollFloor = pollsSent + 1;
  running = false;
  stopping = false;
  updateControls();
}

// Leaving the page stops the test explicitly, so that the host does not
// record the page's streams going away as a link interruption.
function stopOnUnload() {
  if (running && sessionID) {
    try {
      fetch(stopURL(), { method: 'POST', keepalive: true }).catch(() => {});
    } catch (err) {
      // Nothing more can be done while the page goes away.
    }
  }
  closeStreams();
}

// ==== results: per-second chart, export, share link, history ====
//
// The chart draws the host's per-second series (`/api/test/series`) of the
// session the page shows, re-read every few seconds while it runs, and after
// the last complete interval one segment up to the latest snapshot's totals.
// Every segment is drawn at bytes * 8 / its length / 10^6, so the area under
// each curve is the bytes moved. A result (export, history entry, shared
// summary) is one plain object, `resultsBuild`'s form; history lives only in
// this browser's localStorage, never on the host.

const RESULTS_UNITS = 'Mbit/s = 10^6 payload bits per second';
const RESULTS_SERIES_PERIOD_MS = 2000;  // series re-read while a session runs
const RESULTS_HISTORY_MAX = 50;         // results kept per host
const RESULTS_STORED_POINTS = 600;      // longer series are merged pairwise before storing
const RESULTS_STORED_EVENTS = 100;
const RESULTS_SHARE_POINTS = 120;
const RESULTS_HISTORY_KEY = 'zandrel.history.v1:' + location.host;
const RESULTS_SHARE_PREFIX = '#result=';
const RESULTS_SHARE_MARKS = 30;  // link events a share link carries at most
const RESULTS_SHARE_ID = 10;     // characters of the session id a share link carries
// Characters after "#result=" read at most: the encoder's bounds keep a
// summary to a few thousand.
const RESULTS_SHARE_MAX_CHARS = 16384;
const RESULTS_SHARE_EVENTS = { interrupted: 'i', resumed: 'r', stalled: 's', flow_resumed: 'f' };
const RESULTS_DIR_TEXT = { both: '双向', dl: '下行', ul: '上行' };
const RESULTS_MARKS = {
  interrupted: '#e0a43a', stalled: '#e0a43a', resumed: '#35c46a', flow_resumed: '#35c46a',
};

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

let resultsPing = null;  // the /api/ping answer, set by loadClient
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

// ---- result records ----

function resultsVersion() {
  const m = /(\d+(?:\.\d+)+)/.exec(document.querySelector('.statusbar > span').textContent || '');
  return m ? m[1] : '';
}

function resultsMbps(bytes, seconds) {
  return seconds > 0 ? finiteOr0(bytes) * 8 / seconds / 1e6 : 0;
}

function resultsSum(list) {
  let s = 0;
  for (const v of list) s += finiteOr0(v);
  return s;
}

// Merges adjacent intervals until at most `max` remain: sums of bytes, the
// mean of the RTTs present; the interval doubles at each pass.
function resultsMergeSeries(series, max) {
  let out = series;
  while (out.download_bytes.length > max) {
    const pair = (list, mean) => {
      const merged = [];
      for (let i = 0; i < list.length - 1; i += 2) {
        const a = list[i];
        const b = list[i + 1];
        if (!mean) merged.push(finiteOr0(a) + finiteOr0(b));
        else if (a === null || b === null) merged.push(a === null ? b : a);
        else merged.push(resultsRound((a + b) / 2, 2));
      }
      return merged;
    };
    out = {
      interval_seconds: out.interval_seconds * 2,
      download_bytes: pair(out.download_bytes, false),
      upload_bytes: pair(out.upload_bytes, false),
      rtt_download_ms: pair(out.rtt_download_ms, true),
      rtt_upload_ms: pair(out.rtt_upload_ms, true),
    };
  }
  return out;
}

// The series member of a result from the host's series answer (or null).
function resultsSeriesOf(answer) {
  const ints = (v) => (Array.isArray(v) ? v.map(finiteOr0) : []);
  const n = answer ? Math.min(ints(answer.download_bytes).length, ints(answer.upload_bytes).length) : 0;
  const rtt = (v) => Array.from({ length: n }, (_, i) => (Array.isArray(v) && Number.isFinite(v[i]) ? v[i] : null));
  const step = Number(answer && answer.interval_seconds);
  const interval = Number.isFinite(step) && step > 0 ? step : 1;
  return {
    interval_seconds: interval,
    download_bytes: ints(answer && answer.download_bytes).slice(0, n),
    upload_bytes: ints(answer && answer.upload_bytes).slice(0, n),
    rtt_download_ms: rtt(answer && answer.rtt_download_ms),
    rtt_upload_ms: rtt(answer && answer.rtt_upload_ms),
  };
}

function resultsHostFigures() {
  return {
    cpu_total: el.cpuTotal.textContent,
    cpu_cores: el.cpuCores.textContent,
    memory_percent: el.memoryPercent.textContent,
    memory_detail: el.memoryDetail.textContent,
  };
}

function resultsLink(ping) {
  if (!ping || typeof ping !== 'object') return null;
  const link = ping.link_carrier === '1' ? 'UP' : ping.link_carrier === '0' ? 'DOWN' : 'UNKNOWN';
  return {
    client_ip: ping.client_ip || '',
    server_ip: ping.server_ip || '',
    server_interface: ping.server_interface || '',
    lower_interfaces: Array.isArray(ping.lower_interfaces) ? ping.lower_interfaces.slice() : [],
    link,
    link_operstate: ping.link_operstate || '',
  };
}

function resultsResponsiveness() {
  const r = window.zandrelResponsiveness;
  if (!r || typeof r !== 'object') return null;
  try {
    return JSON.parse(JSON.stringify(r));
  } catch (err) {
    return null;
  }
}

// One result from a snapshot, the host's series answer and what the page
// knows besides.
function resultsBuild(snap, seriesAnswer, extra) {
  const series = resultsSeriesOf(seriesAnswer);
  const num = (v) => finiteOr0(v);
  return {
    format: 'zandrel-result',
    version: resultsVersion(),
    units: RESULTS_UNITS,
    session: {
      id: snap.id || '',
      state: snap.state || '',
      started_at: snap.started_at || '',
      elapsed_seconds: num(snap.elapsed_seconds),
      threads: num(snap.threads),
      directions: extra.dir || '',
    },
    totals: {
      download_bytes: num(snap.download_bytes),
      upload_bytes: num(snap.upload_bytes),
      average_download_mbps: num(snap.average_download_mbps),
      average_upload_mbps: num(snap.average_upload_mbps),
      peak_download_mbps: num(snap.peak_download_mbps),
      peak_upload_mbps: num(snap.peak_upload_mbps),
    },
    host: extra.host || resultsHostFigures(),
    link: resultsLink(extra.ping),
    series,
    events: Array.isArray(snap.events) ? snap.events.filter((e) => e && typeof e === 'object') : [],
    responsiveness: resultsResponsiveness(),
  };
}

// The drawn segments of a result: one per interval of its series, then one
// from the end of the series to its elapsed time carrying the rest of its
// totals (left out when the totals are behind the series).
function resultsSegments(result) {
  const s = result.series;
  const step = s.interval_seconds;
  const segs = [];
  for (let i = 0; i < s.download_bytes.length; i++) {
    segs.push({
      from: i * step, to: (i + 1) * step,
      download_mbps: resultsMbps(s.download_bytes[i], step),
      upload_mbps: resultsMbps(s.upload_bytes[i], step),
    });
  }
  const end = s.download_bytes.length * step;
  const rest = result.session.elapsed_seconds - end;
  const restDL = result.totals.download_bytes - resultsSum(s.download_bytes);
  const restUL = result.totals.upload_bytes - resultsSum(s.upload_bytes);
  if (rest > 0.05 && restDL >= 0 && restUL >= 0) {
    segs.push({
      from: end, to: end + rest,
      download_mbps: resultsMbps(restDL, rest), upload_mbps: resultsMbps(restUL, rest),
    });
  }
  return segs;
}

// ---- checks of results read from a link or from the store ----
//
// A share link is text anyone can write, and the history store is text that
// any script of this origin can write: the page trusts neither. Each record
// read from them goes through its check (resultsFromShare, resultsFromStored
// and the checks of their parts), which looks at every member the page uses
// (type, range, length, count), rebuilds the record from those members only,
// and throws ResultsBadRecord when one is out of bounds. So the summary, the
// chart and the exports only ever see finite numbers within the bounds below,
// texts of bounded length and lists no longer than the page itself writes.

const RESULTS_MAX_SECONDS = 1e8;         // lengths and moments: about three years
const RESULTS_MIN_INTERVAL = 0.001;      // seconds of a series interval at least
const RESULTS_MAX_BYTES = Number.MAX_SAFE_INTEGER;
const RESULTS_MAX_MBPS = 1e7;            // 10 Tbit/s
const RESULTS_MAX_MS = 1e7;              // latencies and RTTs
const RESULTS_MAX_OUTAGE_MS = RESULTS_MAX_SECONDS * 1000;
const RESULTS_MAX_RPM = 6e7;             // rpmOf at its floor of 1 µs
const RESULTS_MAX_THREADS = 1024;
const RESULTS_MAX_COUNT = 1e12;          // samples counted
const RESULTS_MAX_TEXT = 256;            // characters of a name, a moment, an id
const RESULTS_MAX_LONG_TEXT = 16384;     // characters of a resource bar text
const RESULTS_MAX_INTERFACES = 64;
const RESULTS_DIRECTIONS = ['', ...Object.keys(RESULTS_DIR_TEXT)];
const RESULTS_LINK_WORDS = ['UP', 'DOWN', 'UNKNOWN'];
const RESULTS_BANDS = ['Poor', 'Fair', 'Good', 'Excellent'];
const RESULTS_SHARE_TYPES = Object.fromEntries(Object.entries(RESULTS_SHARE_EVENTS).map(([k, v]) => [v, k]));

// The value a name map holds under `key` itself, never one it inherits
// ("constructor", "toString" ...); undefined when it has none.
function resultsOwn(map, key) {
  return typeof key === 'string' && Object.hasOwn(map, key) ? map[key] : undefined;
}

class ResultsBadRecord extends Error {}

function resultsNeed(ok, what) {
  if (!ok) throw new ResultsBadRecord(what);
}

// Member checks: each returns the member when it is in bounds and throws
// ResultsBadRecord naming it otherwise.
const resultsCheck = {
  number(v, min, max, what) {
    resultsNeed(typeof v === 'number' && Number.isFinite(v) && v >= min && v <= max, what);
    return v;
  },
  integer(v, min, max, what) {
    resultsNeed(Number.isInteger(v) && v >= min && v <= max, what);
    return v;
  },
  // A figure, or null where it was not known.
  numberOrNull(v, min, max, what) {
    return v === null ? null : resultsCheck.number(v, min, max, what);
  },
  text(v, max, what) {
    resultsNeed(typeof v === 'string' && v.length <= max, what);
    return v;
  },
  oneOf(v, allowed, what) {
    resultsNeed(allowed.includes(v), what);
    return v;
  },
  object(v, what) {
    resultsNeed(v !== null && typeof v === 'object' && !Array.isArray(v), what);
    return v;
  },
  list(v, max, what) {
    resultsNeed(Array.isArray(v) && v.length <= max, what);
    return v;
  },
  // `check(v)` for a member that is there, `absent` for one that is not.
  optional(v, absent, check) {
    return v === undefined ? absent : check(v);
  },
  // `check(v)`, or null for a member that is absent or null.
  orNull(v, check) {
    return v === undefined || v === null ? null : check(v);
  },
};

// Copies the members of `from` named in `checks` that it has, each through
// its check.
function resultsPick(from, checks) {
  const out = {};
  for (const [key, check] of Object.entries(checks)) {
    if (Object.hasOwn(from, key) && from[key] !== undefined) out[key] = check(from[key], key);
  }
  return out;
}

// `check(value)`, or null when the value is out of bounds anywhere (or the
// check fails in any other way).
function resultsChecked(check, value) {
  try {
    return check(value);
  } catch (err) {
    return null;
  }
}

function resultsTotalsFrom(t) {
  const c = resultsCheck;
  c.object(t, 'totals');
  const bytes = (v, what) => c.number(v, 0, RESULTS_MAX_BYTES, what);
  const mbps = (v, what) => c.number(v, 0, RESULTS_MAX_MBPS, what);
  return {
    download_bytes: bytes(t.download_bytes, 'download_bytes'),
    upload_bytes: bytes(t.upload_bytes, 'upload_bytes'),
    average_download_mbps: mbps(t.average_download_mbps, 'average_download_mbps'),
    average_upload_mbps: mbps(t.average_upload_mbps, 'average_upload_mbps'),
    peak_download_mbps: mbps(t.peak_download_mbps, 'peak_download_mbps'),
    peak_upload_mbps: mbps(t.peak_upload_mbps, 'peak_upload_mbps'),
  };
}

// A series of at most `maxPoints` intervals; RTT lists shorter than the
// byte lists are padded with null, as resultsSeriesOf makes them.
function resultsSeriesFrom(s, maxPoints) {
  const c = resultsCheck;
  c.object(s, 'series');
  const counts = (v, what) => c.list(v, maxPoints, what).map((b) => c.number(b, 0, RESULTS_MAX_BYTES, what));
  const dl = counts(s.download_bytes, 'download_bytes');
  const ul = counts(s.upload_bytes, 'upload_bytes');
  resultsNeed(dl.length === ul.length, 'series lengths');
  const rtts = (v, what) => {
    const list = c.optional(v, [], (l) => c.list(l, dl.length, what));
    return Array.from({ length: dl.length },
      (_, i) => (i < list.length ? c.numberOrNull(list[i], 0, RESULTS_MAX_MS, what) : null));
  };
  return {
    interval_seconds: c.number(s.interval_seconds, RESULTS_MIN_INTERVAL, RESULTS_MAX_SECONDS, 'interval_seconds'),
    download_bytes: dl,
    upload_bytes: ul,
    rtt_download_ms: rtts(s.rtt_download_ms, 'rtt_download_ms'),
    rtt_upload_ms: rtts(s.rtt_upload_ms, 'rtt_upload_ms'),
  };
}

// One event of a session as the host reports it.
function resultsEventFrom(e) {
  const c = resultsCheck;
  c.object(e, 'event');
  const mbps = (v, what) => c.number(v, 0, RESULTS_MAX_MBPS, what);
  return {
    type: c.text(e.type, RESULTS_MAX_TEXT, 'event type'),
    at: c.text(e.at, RESULTS_MAX_TEXT, 'event at'),
    ...resultsPick(e, {
      outage_ms: (v, what) => c.number(v, 0, RESULTS_MAX_OUTAGE_MS, what),
      download_mbps: mbps,
      upload_mbps: mbps,
    }),
  };
}

// The responsiveness figures as the page publishes them (any member may be
// missing or null).
function resultsResponsivenessFrom(r) {
  const c = resultsCheck;
  c.object(r, 'responsiveness');
  const ms = (v, what) => c.numberOrNull(v, 0, RESULTS_MAX_MS, what);
  const rpm = (v, what) => c.numberOrNull(v, 0, RESULTS_MAX_RPM, what);
  const count = (v, what) => c.integer(v, 0, RESULTS_MAX_COUNT, what);
  return resultsPick(r, {
    idle_ms: ms,
    loaded_ms: (v) => resultsPick(c.object(v, 'loaded_ms'), { median: ms, p90: ms, trimmed_mean: ms }),
    increase_ms: (v, what) => c.numberOrNull(v, -RESULTS_MAX_MS, RESULTS_MAX_MS, what),
    rpm,
    rpm_foreign: rpm,
    rpm_self: rpm,
    band: (v, what) => (v === null ? null : c.oneOf(v, RESULTS_BANDS, what)),
    samples: (v) => resultsPick(c.object(v, 'samples'), { idle: count, foreign: count, self: count }),
  });
}

// A stored history entry: resultsForStorage's form, its series at most
// RESULTS_STORED_POINTS long and its events at most RESULTS_STORED_EVENTS.
function resultsFromStored(r) {
  const c = resultsCheck;
  c.object(r, 'entry');
  resultsNeed(r.format === 'zandrel-result', 'format');
  const ses = c.object(r.session, 'session');
  const text = (v, what) => c.text(v, RESULTS_MAX_TEXT, what);
  const longText = (v, what) => c.text(v, RESULTS_MAX_LONG_TEXT, what);
  const id = text(ses.id, 'id');
  resultsNeed(id !== '', 'id');
  return {
    format: 'zandrel-result',
    version: c.optional(r.version, '', (v) => text(v, 'version')),
    units: RESULTS_UNITS,
    session: {
      id,
      state: c.optional(ses.state, '', (v) => text(v, 'state')),
      started_at: c.optional(ses.started_at, '', (v) => text(v, 'started_at')),
      elapsed_seconds: c.number(ses.elapsed_seconds, 0, RESULTS_MAX_SECONDS, 'elapsed_seconds'),
      threads: c.integer(ses.threads, 0, RESULTS_MAX_THREADS, 'threads'),
      directions: c.oneOf(ses.directions, RESULTS_DIRECTIONS, 'directions'),
    },
    totals: resultsTotalsFrom(r.totals),
    host: c.orNull(r.host, (h) => resultsPick(c.object(h, 'host'), {
      cpu_total: longText, cpu_cores: longText, memory_percent: longText, memory_detail: longText,
    })),
    link: c.orNull(r.link, (l) => resultsPick(c.object(l, 'link'), {
      client_ip: text, server_ip: text, server_interface: text, link: text, link_operstate: text,
      lower_interfaces: (v, what) => c.list(v, RESULTS_MAX_INTERFACES, what).map((n) => text(n, what)),
    })),
    series: resultsSeriesFrom(r.series, RESULTS_STORED_POINTS),
    events: c.list(r.events, RESULTS_STORED_EVENTS, 'events').map(resultsEventFrom),
    responsiveness: c.orNull(r.responsiveness, resultsResponsivenessFrom),
    saved_at: c.optional(r.saved_at, '', (v) => text(v, 'saved_at')),
  };
}

// The result a share summary (the JSON a fragment carries) describes, within
// the encoder's own bounds: at most RESULTS_SHARE_POINTS intervals and
// RESULTS_SHARE_MARKS link events.
function resultsFromShare(o) {
  const c = resultsCheck;
  c.object(o, 'summary');
  resultsNeed(o.v === 1, 'v');
  const mbps = (v, what) => c.number(v, 0, RESULTS_MAX_MBPS, what);
  const bytes = (v, what) => c.number(v, 0, RESULTS_MAX_BYTES, what);
  const opt = (v, absent, check, what) => c.optional(v, absent, (x) => check(x, what));

  const step = opt(o.i, 1, (v, what) => c.number(v, RESULTS_MIN_INTERVAL, RESULTS_MAX_SECONDS, what), 'i');
  const rates = (v, what) => opt(v, [], (l) => c.list(l, RESULTS_SHARE_POINTS, what).map((m) => mbps(m, what)), what);
  const dl = rates(o.dl, 'dl');
  const ul = rates(o.ul, 'ul');
  resultsNeed(dl.length === ul.length, 'dl and ul lengths');
  const toBytes = (list) => list.map((m) => Math.round(m * 1e6 / 8 * step));
  const nulls = Array.from({ length: dl.length }, () => null);

  // Link events, as moments after the start; without a start they are left out.
  const at = opt(o.at, '', (v, what) => c.text(v, RESULTS_MAX_TEXT, what), 'at');
  const start = Date.parse(at);
  const events = [];
  for (const m of opt(o.e, [], (v, what) => c.list(v, RESULTS_SHARE_MARKS, what), 'e')) {
    resultsNeed(c.list(m, 2, 'e').length === 2, 'e');
    const seconds = c.number(m[0], -RESULTS_MAX_SECONDS, RESULTS_MAX_SECONDS, 'e');
    const type = resultsOwn(RESULTS_SHARE_TYPES, m[1]);
    resultsNeed(type !== undefined, 'e');
    if (!Number.isFinite(start)) continue;
    const when = new Date(start + seconds * 1000);
    resultsNeed(Number.isFinite(when.getTime()), 'e');
    events.push({ type, at: when.toISOString() });
  }

  const link = opt(o.l, null, (l, what) => {
    resultsNeed(c.list(l, 2, what).length === 2, what);
    return { server_interface: c.text(l[0], RESULTS_MAX_TEXT, what), link: c.oneOf(l[1], RESULTS_LINK_WORDS, what) };
  }, 'l');
  const responsiveness = opt(o.r, null, (r, what) => {
    resultsNeed(c.list(r, 4, what).length === 4, what);
    return {
      rpm: c.numberOrNull(r[0], 0, RESULTS_MAX_RPM, what),
      band: r[1] === null ? null : c.oneOf(r[1], RESULTS_BANDS, what),
      idle_ms: c.numberOrNull(r[2], 0, RESULTS_MAX_MS, what),
      loaded_ms: { median: c.numberOrNull(r[3], 0, RESULTS_MAX_MS, what) },
    };
  }, 'r');

  return {
    format: 'zandrel-result',
    version: opt(o.ver, '', (v, what) => c.text(v, RESULTS_MAX_TEXT, what), 'ver'),
    units: RESULTS_UNITS,
    session: {
      id: opt(o.id, '', (v, what) => c.text(v, RESULTS_SHARE_ID, what), 'id'),
      state: 'stopped',
      started_at: at,
      elapsed_seconds: opt(o.s, 0, (v, what) => c.number(v, 0, RESULTS_MAX_SECONDS, what), 's'),
      threads: opt(o.n, 0, (v, what) => c.integer(v, 0, RESULTS_MAX_THREADS, what), 'n'),
      directions: opt(o.d, '', (v, what) => c.oneOf(v, RESULTS_DIRECTIONS, what), 'd'),
    },
    totals: {
      download_bytes: opt(o.db, 0, bytes, 'db'), upload_bytes: opt(o.ub, 0, bytes, 'ub'),
      average_download_mbps: opt(o.da, 0, mbps, 'da'), average_upload_mbps: opt(o.ua, 0, mbps, 'ua'),
      peak_download_mbps: opt(o.dp, 0, mbps, 'dp'), peak_upload_mbps: opt(o.up, 0, mbps, 'up'),
    },
    host: null,
    link,
    series: {
      interval_seconds: step, download_bytes: toBytes(dl), upload_bytes: toBytes(ul),
      rtt_download_ms: nulls, rtt_upload_ms: nulls.slice(),
    },
    events,
    responsiveness,
  };
}

// ---- formats: CSV, share fragment ----

function resultsRound(v, places) {
  const f = 10 ** places;
  return Math.round(finiteOr0(v) * f) / f;
}

// One header line, then one line per interval of the series.
function resultsCSV(result) {
  const s = result.series;
  const step = s.interval_seconds;
  const rtt = (v) => (v === null || v === undefined ? '' : String(resultsRound(v, 1)));
  const lines = ['start_seconds,end_seconds,download_mbps,upload_mbps,download_bytes,upload_bytes,rtt_download_ms,rtt_upload_ms'];
  for (let i = 0; i < s.download_bytes.length; i++) {
    lines.push([i * step, (i + 1) * step,
      resultsMbps(s.download_bytes[i], step).toFixed(3), resultsMbps(s.upload_bytes[i], step).toFixed(3),
      s.download_bytes[i], s.upload_bytes[i], rtt(s.rtt_download_ms[i]), rtt(s.rtt_upload_ms[i])].join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

function resultsBase64url(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function resultsUnbase64url(text) {
  const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
}

// The compact summary of a result that a share link carries after "#result=":
// base64url of a short JSON object with the figures, a coarse series in
// Mbit/s (at most RESULTS_SHARE_POINTS intervals) and the moments of the
// first RESULTS_SHARE_MARKS link events.
function resultsEncodeShare(result) {
  const s = resultsMergeSeries(result.series, RESULTS_SHARE_POINTS);
  const mbps = (list) => list.map((b) => resultsRound(resultsMbps(b, s.interval_seconds), 1));
  const t = result.totals;
  const o = {
    v: 1, ver: result.version, id: result.session.id.slice(0, RESULTS_SHARE_ID), at: result.session.started_at,
    n: result.session.threads, d: result.session.directions,
    s: Math.floor(finiteOr0(result.session.elapsed_seconds) * 10) / 10,  // cut, so the whole seconds stay
    db: t.download_bytes, ub: t.upload_bytes,
    da: resultsRound(t.average_download_mbps, 1), ua: resultsRound(t.average_upload_mbps, 1),
    dp: resultsRound(t.peak_download_mbps, 1), up: resultsRound(t.peak_upload_mbps, 1),
    i: s.interval_seconds, dl: mbps(s.download_bytes), ul: mbps(s.upload_bytes),
  };
  if (result.link) o.l = [result.link.server_interface, result.link.link];
  const start = Date.parse(result.session.started_at);
  const marks = result.events.filter((e) => resultsOwn(RESULTS_SHARE_EVENTS, e.type) && Number.isFinite(Date.parse(e.at)))
    .slice(0, RESULTS_SHARE_MARKS)
    .map((e) => [resultsRound((Date.parse(e.at) - start) / 1000, 1), resultsOwn(RESULTS_SHARE_EVENTS, e.type)]);
  if (Number.isFinite(start) && marks.length) o.e = marks;
  const r = result.responsiveness;
  if (r) o.r = [r.rpm, r.band, r.idle_ms, r.loaded_ms && r.loaded_ms.median];
  return RESULTS_SHARE_PREFIX + resultsBase64url(JSON.stringify(o));
}

// The result a share fragment describes, or null when it is not one or
// anything in it is out of bounds. Never throws.
function resultsDecodeShare(hash) {
  if (typeof hash !== 'string' || !hash.startsWith(RESULTS_SHARE_PREFIX)) return null;
  const text = hash.slice(RESULTS_SHARE_PREFIX.length);
  if (text.length > RESULTS_SHARE_MAX_CHARS) return null;
  try {
    return resultsFromShare(JSON.parse(resultsUnbase64url(text)));
  } catch (err) {
    return null;
  }
}

// One line of figures: when, threads, directions, length, averages, peaks,
// volumes and, when known, responsiveness.
function resultsSummaryText(result) {
  const t = result.totals;
  const ses = result.session;
  const parts = [
    formatTime(ses.started_at).slice(0, 19),
    ses.threads + ' 线程',
    resultsOwn(RESULTS_DIR_TEXT, ses.directions) || '—',
    formatDuration(ses.elapsed_seconds),
    '↓ 平均 ' + fmt(t.average_download_mbps) + ' / 峰值 ' + fmt(t.peak_download_mbps) + ' Mbps · ' + formatBytes(t.download_bytes),
    '↑ 平均 ' + fmt(t.average_upload_mbps) + ' / 峰值 ' + fmt(t.peak_upload_mbps) + ' Mbps · ' + formatBytes(t.upload_bytes),
  ];
  const r = result.responsiveness;
  if (r && Number.isFinite(r.rpm)) parts.push('RPM ' + Math.round(r.rpm) + (r.band ? ' ' + r.band : ''));
  if (result.link && result.link.server_interface) parts.push(result.link.server_interface + ' LINK ' + (result.link.link || 'UNKNOWN'));
  return parts.join(' · ');
}

// ---- chart ----

function resultsNiceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

function resultsTimeStep(span, slots) {
  for (const s of [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 28800, 86400]) {
    if (span / s <= slots) return s;
  }
  return Math.ceil(span / slots / 86400) * 86400;
}

function resultsClock(seconds) {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (h > 0 ? h + ':' + pad(m, 2) : String(m)) + ':' + pad(s % 60, 2);
}

// The result the chart and the export stand for: the one on view, else the
// host's latest session as far as the page has it.
function resultsCurrent() {
  if (resultsShown) return resultsShown;
  if (!resultsLive.snap) return null;
  return resultsBuild(resultsLive.snap, resultsLive.series,
    { dir: resultsLive.dir, host: resultsLive.host, ping: resultsPing });
}

function resultsScheduleDraw() {
  if (resultsDrawPending) return;
  resultsDrawPending = true;
  requestAnimationFrame(() => {
    resultsDrawPending = false;
    resultsDraw();
  });
}

// A segment whose every figure is a finite number: the only kind drawn.
function resultsDrawable(seg) {
  return [seg.from, seg.to, seg.download_mbps, seg.upload_mbps].every(Number.isFinite);
}

function resultsDraw() {
  const canvas = resultsEl.canvas;
  const dpr = window.devicePixelRatio || 1;
  const cssW = resultsEl.body.clientWidth;
  const cssH = resultsEl.body.clientHeight;
  if (cssW <= 0 || cssH <= 0) return;
  const w = Math.round(cssW * dpr);
  const h = Math.round(cssH * dpr);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cssW, cssH);
  ctx.font = '10px ' + getComputedStyle(document.body).fontFamily;

  const result = resultsCurrent();
  const segs = result ? resultsSegments(result).filter(resultsDrawable) : [];
  const startMs = result ? Date.parse(result.session.started_at) : NaN;
  const marks = [];
  if (result && Number.isFinite(startMs)) {
    for (const ev of result.events) {
      const at = (Date.parse(ev.at) - startMs) / 1000;
      if (resultsOwn(RESULTS_MARKS, ev.type) && Number.isFinite(at) && at >= 0) marks.push({ t: at, type: ev.type });
    }
  }
  let peak = 0;
  for (const s of segs) peak = Math.max(peak, s.download_mbps, s.upload_mbps);
  const yMax = resultsNiceMax(peak * 1.05);
  const end = segs.length ? segs[segs.length - 1].to : 0;
  const spanWanted = Math.max(10, end, result ? result.session.elapsed_seconds : 0);
  const span = Number.isFinite(spanWanted) ? spanWanted : 10;

  resultsDrawn = {
    source: resultsShown ? resultsShownKind : 'live',
    id: result ? result.session.id : '',
    segments: segs.map((s) => ({ ...s })),
    marks,
    y_max_mbps: yMax,
    span_seconds: span,
  };
  canvas.dataset.segments = String(segs.length);
  canvas.dataset.source = resultsDrawn.source;

  const left = 46;
  const right = 10;
  const top = 10;
  const bottom = 20;
  const pw = Math.max(1, cssW - left - right);
  const ph = Math.max(1, cssH - top - bottom);
  const x = (t) => left + (t / span) * pw;
  const y = (v) => top + ph - (v / yMax) * ph;

  // Grid and axes.
  ctx.strokeStyle = '#242a32';
  ctx.fillStyle = '#727d8b';
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const v = (yMax * i) / 4;
    const py = Math.round(y(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(left, py);
    ctx.lineTo(left + pw, py);
    ctx.stroke();
    ctx.fillText(v >= 100 ? v.toFixed(0) : String(resultsRound(v, 1)), left - 6, py);
  }
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  // At most slots + 1 labels: the step is at least span / slots.
  const slots = Math.max(2, Math.floor(pw / 70));
  const tStep = resultsTimeStep(span, slots);
  for (let k = 0; k <= slots + 1; k++) {
    const t = k * tStep;
    if (!(t <= span + 1e-9)) break;
    const label = resultsClock(t);
    const half = ctx.measureText(label).width / 2;
    ctx.fillText(label, Math.min(Math.max(x(t), half + 1), cssW - half - 1), top + ph + 5);
  }

  if (!segs.length) {
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#697381';
    ctx.fillText('开始测试后，这里按秒绘制下行与上行吞吐。', left + pw / 2, top + ph / 2);
    return;
  }

  // Link events: a dashed line at the moment, amber for breaks, green for recoveries.
  ctx.setLineDash([3, 3]);
  for (const m of marks) {
    if (m.t > span) continue;
    const px = Math.round(x(m.t)) + 0.5;
    ctx.strokeStyle = resultsOwn(RESULTS_MARKS, m.type);
    ctx.beginPath();
    ctx.moveTo(px, top);
    ctx.lineTo(px, top + ph);
    ctx.stroke();
    ctx.fillStyle = resultsOwn(RESULTS_MARKS, m.type);
    ctx.fillRect(px - 2.5, top, 5, 5);
  }
  ctx.setLineDash([]);

  // Each curve as steps: flat over its segment, so its area is the bytes.
  const curve = (key, stroke, fill) => {
    ctx.beginPath();
    ctx.moveTo(x(segs[0].from), y(0));
    for (const s of segs) {
      ctx.lineTo(x(s.from), y(s[key]));
      ctx.lineTo(x(s.to), y(s[key]));
    }
    ctx.lineTo(x(end), y(0));
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.beginPath();
    for (const [i, s] of segs.entries()) {
      if (i === 0) ctx.moveTo(x(s.from), y(s[key]));
      else ctx.lineTo(x(s.from), y(s[key]));
      ctx.lineTo(x(s.to), y(s[key]));
    }
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1.5;
    ctx.stroke();
  };
  curve('download_mbps', '#6aabff', 'rgba(106, 171, 255, .16)');
  curve('upload_mbps', '#58d889', 'rgba(88, 216, 137, .14)');
}

// What the chart drew last, for tests and tools: a copy, never the page's own.
Object.defineProperty(window, 'zandrelChart', {
  get: () => (resultsDrawn ? JSON.parse(JSON.stringify(resultsDrawn)) : null),
});

// ---- live session ----

async function resultsFetchSeries(id) {
  const res = await fetch(api('/api/test/series?id=' + encodeURIComponent(id)), { cache: 'no-store' });
  if (!res.ok) throw new Error('series ' + res.status);
  const answer = await res.json();
  if (!answer || typeof answer !== 'object') throw new Error('unreadable series');
  return answer;
}

// Reads the series of session `id` and keeps it, unless the page has moved
// on to another session or a read sent later was kept first.
async function resultsLoadSeries(id) {
  const live = resultsLive;
  const seq = ++live.seriesSent;
  const answer = await resultsFetchSeries(id);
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
function resultsOnSnapshot(snap) {
  if (!snap || typeof snap !== 'object' || !snap.id) return;
  const live = resultsLive;
  const isLive = snap.state === 'running' || snap.state === 'interrupted';
  if (live.id !== snap.id) {
    Object.assign(live, {
      id: snap.id, series: null, seriesBusy: false, sawLive: false, dir: '', host: null, saved: null, finishing: '',
      seriesApplied: live.seriesSent,
    });
    resultsRefreshSeries();
  }
  const wasLive = live.snap && (live.snap.state === 'running' || live.snap.state === 'interrupted');
  live.snap = snap;
  if (isLive) {
    live.sawLive = true;
    live.dir = streamDir() || live.dir;
    live.host = resultsHostFigures();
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
  const result = resultsBuild(live.snap, live.series,
    { dir: live.dir, host: live.host, ping: resultsPing });
  live.saved = result;
  resultsHistoryPut(result);
  if (!resultsShown) resultsScheduleDraw();
}

// Responsiveness figures may settle after the stop: the stored entry follows
// them for as long as the page shows that session.
function resultsUpdateSaved() {
  const saved = resultsLive.saved;
  if (!saved) return;
  const now = resultsResponsiveness();
  if (JSON.stringify(now) === JSON.stringify(saved.responsiveness)) return;
  saved.responsiveness = now;
  // An entry deleted (or cleared) since stays gone.
  if (resultsHistoryRead().some((r) => r.session.id === saved.session.id)) resultsHistoryPut(saved);
}

// ---- history in localStorage ----

let resultsStoreProblem = '';

// The history store as it stands: `entries`, its list as stored (entries
// that fail their check included, so that a write keeps them until they are
// deleted), `results`, the entries that pass it, rebuilt, in the same order,
// and `unreadable` when the store's text is not a JSON list at all.
function resultsHistoryLoad() {
  let text;
  try {
    text = localStorage.getItem(RESULTS_HISTORY_KEY);
  } catch (err) {
    resultsStoreProblem = '浏览器存储不可用，历史记录无法读取';
    return { entries: [], results: [], unreadable: false };
  }
  resultsStoreProblem = '';
  let list = null;
  try {
    list = JSON.parse(text || '[]');
  } catch (err) {
    // Not JSON: said below.
  }
  if (!Array.isArray(list)) {
    resultsStoreProblem = '历史记录无法解析';
    return { entries: [], results: [], unreadable: true };
  }
  const results = [];
  for (const entry of list) {
    const r = resultsChecked(resultsFromStored, entry);
    if (r) results.push(r);
  }
  return { entries: list, results, unreadable: false };
}

// The stored results that pass their check, newest first.
function resultsHistoryRead() {
  return resultsHistoryLoad().results;
}

// The session id a stored entry claims, whether or not it passes its check.
function resultsEntryID(entry) {
  const ses = entry && typeof entry === 'object' ? entry.session : null;
  return ses && typeof ses === 'object' && typeof ses.id === 'string' ? ses.id : null;
}

// Writes the list, newest first; when the browser refuses for lack of room
// the oldest entries go until it fits. Returns whether it was written.
function resultsHistoryWrite(list) {
  const kept = list.slice(0, RESULTS_HISTORY_MAX);
  for (;;) {
    try {
      localStorage.setItem(RESULTS_HISTORY_KEY, JSON.stringify(kept));
      resultsStoreProblem = '';
      return true;
    } catch (err) {
      if (kept.length > 1 && err && err.name === 'QuotaExceededError') {
        kept.pop();
        continue;
      }
      resultsStoreProblem = '浏览器存储不可用或已满，结果未保存';
      return false;
    }
  }
}

// The form a result is stored in: the series at most RESULTS_STORED_POINTS
// long, the first RESULTS_STORED_EVENTS events.
function resultsForStorage(result) {
  return {
    ...result,
    saved_at: new Date().toISOString(),
    series: resultsMergeSeries(result.series, RESULTS_STORED_POINTS),
    events: result.events.slice(0, RESULTS_STORED_EVENTS),
  };
}

function resultsHistoryPut(result) {
  if (!result || !result.session.id) return;
  const list = resultsHistoryLoad().entries.filter((r) => resultsEntryID(r) !== result.session.id);
  list.unshift(resultsForStorage(result));
  resultsHistoryWrite(list);
  if (!resultsEl.history.hidden) resultsRenderHistory();
}

function resultsHistoryDelete(id) {
  resultsHistoryWrite(resultsHistoryLoad().entries.filter((r) => resultsEntryID(r) !== id));
  if (resultsShown && resultsShownKind === 'history' && resultsShown.session.id === id) resultsShowLive();
  resultsRenderHistory();
}

// Deletes the stored entries that fail their check, keeping the others as stored.
function resultsHistoryPurge() {
  const { entries } = resultsHistoryLoad();
  resultsHistoryWrite(entries.filter((r) => resultsChecked(resultsFromStored, r) !== null));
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
  const { entries, results: list, unreadable } = resultsHistoryLoad();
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
  if (resultsStoreProblem) {
    const p = document.createElement('div');
    p.className = 'history-empty';
    p.textContent = resultsStoreProblem;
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
    what.textContent = r.session.threads + ' 线程 · ' + (resultsOwn(RESULTS_DIR_TEXT, r.session.directions) || '—') + ' · ' +
      formatDuration(r.session.elapsed_seconds) + ' · ↓ ' + fmt(r.totals.average_download_mbps) +
      ' · ↑ ' + fmt(r.totals.average_upload_mbps) + ' Mbps';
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

function resultsFileName(result, ext) {
  const d = new Date(result.session.started_at);
  const stamp = Number.isNaN(d.getTime()) ? 'result'
    : d.getFullYear() + pad(d.getMonth() + 1, 2) + pad(d.getDate(), 2) + '-' +
      pad(d.getHours(), 2) + pad(d.getMinutes(), 2) + pad(d.getSeconds(), 2);
  return 'zandrel-' + stamp + (result.session.id ? '-' + result.session.id.slice(0, 8) : '') + '.' + ext;
}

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

// The JSON export: the result with each interval's rate in Mbit/s beside its bytes.
function resultsForExport(result) {
  const s = result.series;
  const mbps = (list) => list.map((b) => resultsRound(resultsMbps(b, s.interval_seconds), 3));
  return { ...result, series: { ...s, download_mbps: mbps(s.download_bytes), upload_mbps: mbps(s.upload_bytes) } };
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

resultsEl.panel.addEventListener('click', (e) => {
  const b = e.target.closest('button[data-action]');
  if (!b) return;
  const id = b.dataset.id || '';
  const stored = () => resultsHistoryRead().find((r) => r.session.id === id) || null;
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
        try {
          localStorage.removeItem(RESULTS_HISTORY_KEY);
        } catch (err) {
          resultsStoreProblem = '浏览器存储不可用';
        }
        if (resultsShownKind === 'history') resultsShowLive();
        resultsRenderHistory();
      } else {
        resultsClearArmed = Date.now();
        b.textContent = '再点一次确认清空';
      }
      break;
    default: break;
  }
});

new ResizeObserver(resultsScheduleDraw).observe(resultsEl.body);
setInterval(() => {
  const snap = resultsLive.snap;
  if (snap && (snap.state === 'running' || snap.state === 'interrupted')) resultsRefreshSeries();
}, RESULTS_SERIES_PERIOD_MS);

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

// ==== end of results ====

// ---- start-up ----

el.start.addEventListener('click', () => {
  startTest().catch((err) => setStatus('error', err && err.message ? err.message : String(err)));
});
el.stop.addEventListener('click', () => {
  stopTest();
});
window.addEventListener('beforeunload', stopOnUnload);

resultsOpenFragment();
loadClient();
refreshSystem();
pollStatus();

setInterval(() => {
  if (running) refreshSystem();
}, SYSTEM_PERIOD_MS);
setInterval(pollStatus, POLL_PERIOD_MS);
setInterval(() => {
  ensureStreams();
  releasePumps();
}, KEEPER_PERIOD_MS);

// ==== responsiveness: latency under load and RPM ====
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

const RPM_IDLE_PERIOD_MS = 500;
const RPM_IDLE_KEEP = 10;
const RPM_LOADED_PERIOD_MS = 100;
const RPM_TIMEOUT_MS = 2000;
// Chromium opens at most six connections at once to one host per pool.
const RPM_MAX_IN_FLIGHT = 6;
// Samples kept per run and kind; longer runs keep an even subsample.
const RPM_SAMPLE_CAP = 8192;
// Idle probes sent this soon after a test are dropped: its queues may still drain.
const RPM_SETTLE_MS = 1000;
const RPM_RENDER_EVERY = 5;  // render at most every fifth tick, when something changed
// Resource Timing entries held before the buffer is cleared.
const RPM_TIMING_BUFFER_LIMIT = 100;

const RPM_BANDS_ZH = { Poor: '差', Fair: '一般', Good: '良好', Excellent: '优秀' };

// -- pure figures --

// Mean of the lowest 95 % of the samples: the highest 5 % (rounded down) are
// dropped, so below 20 samples none are. null for none.
function trimmedMean(samples) {
  if (samples.length === 0) return null;
  const sorted = [...samples].sort((a, b) => a - b);
  const keep = sorted.length - Math.floor(sorted.length / 20);
  let sum = 0;
  for (let i = 0; i < keep; i++) sum += sorted[i];
  return sum / keep;
}

// The middle value, the mean of the two middle ones for an even count.
function medianOf(samples) {
  if (samples.length === 0) return null;
  const s = [...samples].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 === 1 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// Nearest-rank 90th percentile: the smallest sample that at least 90 % of
// the samples do not exceed.
function percentile90(samples) {
  if (samples.length === 0) return null;
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.ceil(s.length * 9 / 10) - 1];
}

// Round trips per minute for a latency in ms (below 1 µs counts as 1 µs).
function rpmOf(latencyMs) {
  return 60000 / Math.max(latencyMs, 0.001);
}

function bandOf(rpm) {
  if (rpm < 300) return 'Poor';
  if (rpm < 1000) return 'Fair';
  if (rpm <= 6000) return 'Good';
  return 'Excellent';
}

// A probe's latency: the mean of its handshake and request times.
function probeLatency(p) {
  return (p.tcp + p.http) / 2;
}

// The figures of a run from its samples: `idle` and `loaded` probes as
// { tcp, http } in ms, `self` RTTs in ms, and the counts of samples taken
// (`seen`, which may exceed those kept). Members are null while their
// samples are missing; RPM is the mean of foreign and self, or the one known.
function responsivenessFigures({ idle, loaded, self, seen }) {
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

// The figures as published: ms to one decimal, RPM to whole numbers.
function roundedFigures(f) {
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
function probeTimes(entry, wholeMs) {
  const span = (from, to) => (entry && entry[from] > 0 && entry[to] >= entry[from] ? entry[to] - entry[from] : null);
  const tcp = span('connectStart', 'connectEnd');
  const http = span('requestStart', 'responseStart');
  return { tcp: tcp ?? wholeMs / 2, http: http ?? wholeMs / 2 };
}

// Up to `cap` samples of an unbounded stream, evenly spread over it: when
// full, every other kept sample goes and from then on only every second new
// one is kept (then every fourth, and so on).
class BoundedSamples {
  constructor(cap = RPM_SAMPLE_CAP) {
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

// -- probing --

const rpmIdle = [];          // latest idle probe results, oldest first
let rpmIdleSeen = 0;
let rpmRun = null;           // the current or latest run of this page: see rpmBeginRun
let rpmEpoch = 0;            // counts changes between idle and loaded probing
let rpmRunEndedAt = -Infinity;
let rpmInFlight = 0;
let rpmProbeSeq = 0;
let rpmTicks = 0;
let rpmDirty = true;
const rpmPending = new Set();      // addresses of probes awaiting their entries
const rpmEntryStash = new Map();   // their entries saved from a cleared buffer
window.zandrelResponsiveness = null;

const rpmEl = {
  strip: document.querySelector('.rpm-strip'),
  idle: document.querySelector('.rpm-strip .rpm-idle'),
  loaded: document.querySelector('.rpm-strip .rpm-loaded'),
  p90: document.querySelector('.rpm-strip .rpm-p90'),
  increase: document.querySelector('.rpm-strip .rpm-increase'),
  value: document.querySelector('.rpm-strip .rpm-value'),
  band: document.querySelector('.rpm-strip .rpm-band'),
  samples: document.querySelector('.rpm-strip .rpm-samples'),
};

// Saves the entries of pending probes, then empties the buffer, so that it
// never fills and no probe loses its entry.
function rpmClearTimings() {
  for (const e of performance.getEntriesByType('resource')) {
    if (rpmPending.has(e.name)) rpmEntryStash.set(e.name, e);
  }
  performance.clearResourceTimings();
}

async function rpmEntryFor(url) {
  // The entry may be added a task after the body has been read.
  for (let attempt = 0; attempt < 3; attempt++) {
    const list = performance.getEntriesByName(url, 'resource');
    if (list.length > 0) return list[list.length - 1];
    if (rpmEntryStash.has(url)) return rpmEntryStash.get(url);
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return null;
}

// One foreign probe: { tcp, http } in ms, both at the timeout when it did not
// answer in time, or null when it failed without an answer to time.
async function rpmProbe() {
  const url = api('/api/probe?close=1&n=' + (++rpmProbeSeq));
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), RPM_TIMEOUT_MS);
  rpmPending.add(url);
  try {
    const t0 = performance.now();
    const res = await fetch(url, { cache: 'no-store', credentials: 'omit', signal: abort.signal });
    const whole = performance.now() - t0;
    await res.arrayBuffer();
    clearTimeout(timer);
    if (!res.ok) return null;
    return probeTimes(await rpmEntryFor(url), whole);
  } catch (err) {
    clearTimeout(timer);
    return abort.signal.aborted ? { tcp: RPM_TIMEOUT_MS, http: RPM_TIMEOUT_MS } : null;
  } finally {
    rpmPending.delete(url);
    rpmEntryStash.delete(url);
    if (performance.getEntriesByType('resource').length >= RPM_TIMING_BUFFER_LIMIT) rpmClearTimings();
  }
}

function rpmLaunch(loaded) {
  if (rpmInFlight >= RPM_MAX_IN_FLIGHT) return;
  rpmInFlight++;
  const epoch = rpmEpoch;
  const run = rpmRun;
  const launchedAt = performance.now();
  rpmProbe().then((p) => {
    rpmInFlight--;
    if (p === null) return;
    if (loaded) {
      run.loaded.add(p);
    } else {
      // An idle probe that a test overlapped, or that a test's queues may
      // still have held, says nothing about the idle link.
      if (epoch !== rpmEpoch || launchedAt < rpmRunEndedAt + RPM_SETTLE_MS) return;
      rpmIdle.push(p);
      rpmIdleSeen++;
      if (rpmIdle.length > RPM_IDLE_KEEP) rpmIdle.shift();
    }
    rpmDirty = true;
  });
}

// Whether this page is loading the link now.
function rpmLoading() {
  return running && !stopping && sessionID !== '';
}

// Starts a run when this page starts or joins a test and ends it when the
// page leaves it; a run keeps its figures until the next one begins.
function rpmSyncPhase() {
  const active = rpmRun !== null && rpmRun.active;
  if (rpmLoading()) {
    if (active && rpmRun.session === sessionID) return;
    rpmEpoch++;
    rpmRun = {
      session: sessionID,
      active: true,
      idle: rpmIdle.slice(),
      idleSeen: rpmIdle.length,
      loaded: new BoundedSamples(),
      self: new BoundedSamples(),
    };
    rpmDirty = true;
  } else if (active) {
    rpmEpoch++;
    rpmRun.active = false;
    rpmRunEndedAt = performance.now();
    rpmDirty = true;
  }
}

// Takes the host's RTT estimates from a snapshot of this page's running test.
function responsivenessSnapshot(snap) {
  rpmSyncPhase();
  if (!rpmRun || !rpmRun.active || snap.state !== 'running' || snap.id !== rpmRun.session) return;
  for (const v of [snap.rtt_download_ms, snap.rtt_upload_ms]) {
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0) {
      rpmRun.self.add(v);
      rpmDirty = true;
    }
  }
}

function formatLatency(ms) {
  if (ms === null || ms === undefined) return '—';
  return ms >= 1000 ? ms.toFixed(0) : ms.toFixed(1);
}

function renderResponsiveness() {
  if (!rpmEl.strip) return;
  let f;
  if (rpmRun) {
    f = roundedFigures(responsivenessFigures({
      idle: rpmRun.idle,
      loaded: rpmRun.loaded.kept,
      self: rpmRun.self.kept,
      seen: { idle: rpmRun.idleSeen, foreign: rpmRun.loaded.seen, self: rpmRun.self.seen },
    }));
    window.zandrelResponsiveness = f;
  } else {
    // Before this page's first test: the idle baseline alone, not published.
    f = roundedFigures(responsivenessFigures({
      idle: rpmIdle, loaded: [], self: [], seen: { idle: rpmIdleSeen, foreign: 0, self: 0 },
    }));
  }
  rpmEl.idle.textContent = formatLatency(f.idle_ms);
  rpmEl.loaded.textContent = formatLatency(f.loaded_ms.median);
  rpmEl.p90.textContent = formatLatency(f.loaded_ms.p90);
  rpmEl.increase.textContent = f.increase_ms === null ? '—'
    : (f.increase_ms >= 0 ? '+' : '') + formatLatency(f.increase_ms);
  rpmEl.value.textContent = f.rpm === null ? '—' : String(f.rpm);
  rpmEl.band.textContent = f.band === null ? '—' : RPM_BANDS_ZH[f.band];
  rpmEl.band.className = 'rpm-band' + (f.band === null ? '' : ' rpm-' + f.band.toLowerCase());
  rpmEl.samples.textContent = '探测 ' + f.samples.foreign + ' · 自身 ' + f.samples.self + ' · 空闲 ' + f.samples.idle;
  rpmEl.strip.classList.toggle('rpm-live', rpmRun !== null && rpmRun.active);
}

function responsivenessTick() {
  rpmSyncPhase();
  rpmTicks++;
  if (rpmLoading()) rpmLaunch(true);
  else if (rpmTicks % (RPM_IDLE_PERIOD_MS / RPM_LOADED_PERIOD_MS) === 0) rpmLaunch(false);
  if (rpmDirty && rpmTicks % RPM_RENDER_EVERY === 0) {
    rpmDirty = false;
    renderResponsiveness();
  }
}

performance.addEventListener('resourcetimingbufferfull', rpmClearTimings);
setInterval(responsivenessTick, RPM_LOADED_PERIOD_MS);
// ==== end of responsiveness ====
