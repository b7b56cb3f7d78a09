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
