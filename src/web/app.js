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

// ---- start-up ----

el.start.addEventListener('click', () => {
  startTest().catch((err) => setStatus('error', err && err.message ? err.message : String(err)));
});
el.stop.addEventListener('click', () => {
  stopTest();
});
window.addEventListener('beforeunload', stopOnUnload);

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
