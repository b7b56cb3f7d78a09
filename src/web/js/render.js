// Writing the page from data: the live test's figures, status, controls,
// timeline, resources and client line, and the responsiveness strip. Nothing
// here fetches or reads the page back as data.

import { fmt, formatBytes, formatDuration, formatLatency, formatMemory, formatOutage, formatTime } from './format.js';
import { limitsLine } from './limits.js';


export const el = {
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

const limitEl = {
  line: document.querySelector('.limit-line'),
  items: document.querySelector('.limit-line .limit-items'),
  hint: document.querySelector('.limit-line .limit-hint'),
};

const RPM_BANDS_ZH = { Poor: '差', Fair: '一般', Good: '良好', Excellent: '优秀' };

// The resource texts before the host's first answer, as the page is served.
export const HOST_FIGURES_UNKNOWN = {
  cpu_total: '—', cpu_cores: 'CPU0 — · CPU1 —', memory_percent: '—', memory_detail: '— / —',
};

export function setStatus(state, text) {
  el.status.className = 'status ' + state;
  el.status.textContent = text;
}

export function renderControls(test) {
  el.start.disabled = test.running;
  el.stop.disabled = !test.running || test.stopping;
  el.threads.disabled = test.running;
}

export function renderThreads(threads) {
  el.threads.value = String(threads);
}

export function renderStreamState(open, target) {
  el.streamState.textContent = 'FULL DUPLEX ' + open + '/' + target;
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

export function appendEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  const make = Object.prototype.hasOwnProperty.call(EVENT_ROWS, ev.type) ? EVENT_ROWS[ev.type] : null;
  if (!make) return;
  const [kind, title, detail] = make(ev);
  appendLog(kind, formatTime(ev.at), title, detail);
}

// The figures, session line and status of a snapshot, and its new events.
export function renderSnapshot(snap, newEvents) {
  el.downloadCurrent.textContent = fmt(snap.download_mbps);
  el.uploadCurrent.textContent = fmt(snap.upload_mbps);
  el.downloadPeak.textContent = fmt(snap.peak_download_mbps);
  el.uploadPeak.textContent = fmt(snap.peak_upload_mbps);
  el.downloadAverage.textContent = fmt(snap.average_download_mbps);
  el.uploadAverage.textContent = fmt(snap.average_upload_mbps);
  el.downloadBytes.textContent = formatBytes(snap.download_bytes);
  el.uploadBytes.textContent = formatBytes(snap.upload_bytes);
  el.elapsed.textContent = formatDuration(snap.elapsed_seconds);

  if (snap.id) {
    const active = snap.active_streams === undefined || snap.active_streams === null ? 0 : snap.active_streams;
    el.sessionMeta.textContent = 'SESSION ' + String(snap.id).slice(0, 10) + ' · ' + active + '/' +
      snap.threads + ' STREAMS · ' + formatDuration(snap.elapsed_seconds);
  }

  if (snap.state === 'running') setStatus('running', '全双工运行中');
  else if (snap.state === 'interrupted') setStatus('interrupted', '链路中断 ' + formatTime(snap.interrupted_at));
  else if (snap.state === 'stopped') setStatus('stopped', '已停止');

  for (const ev of newEvents) appendEvent(ev);
  renderLimits(snap.limited_by);
}

// The line under the metric cards that says what limited each direction;
// hidden while the host does not know.
export function renderLimits(limitedBy) {
  const line = limitsLine(limitedBy);
  limitEl.line.hidden = line === null;
  if (line === null) return;
  limitEl.items.replaceChildren(...line.items.map((i) => {
    const span = document.createElement('span');
    span.className = 'limit-item limit-' + i.verdict;
    span.textContent = i.text;
    return span;
  }));
  limitEl.hint.textContent = line.hint;
  limitEl.hint.hidden = line.hint === '';
}

export function clearTimeline() {
  el.timeline.replaceChildren();
}

// Writes the host's resources from a /api/system answer (null: unknown) and
// returns the texts written, as a result records them.
export function renderSystem(sys) {
  let host;
  if (sys) {
    const cores = sys.cpu_core_percent;
    host = {
      cpu_total: fmt(sys.cpu_percent) + '%',
      cpu_cores: Array.isArray(cores) && cores.length > 0
        ? cores.map((c) => String(c.name ?? '').toUpperCase() + ' ' + fmt(c.percent) + '%').join(' · ')
        : 'CPU cores —',
      memory_percent: fmt(sys.mem_used_percent) + '%',
      memory_detail: formatMemory(sys.mem_used_kb) + ' / ' + formatMemory(sys.mem_total_kb),
    };
  } else {
    host = { cpu_total: '—', cpu_cores: 'CPU cores —', memory_percent: '—', memory_detail: '— / —' };
  }
  el.cpuTotal.textContent = host.cpu_total;
  el.cpuCores.textContent = host.cpu_cores;
  el.memoryPercent.textContent = host.memory_percent;
  el.memoryDetail.textContent = host.memory_detail;
  return host;
}

// The client line from a /api/ping answer.
export function renderClient(p) {
  let text = 'client: ' + (p.client_ip || '—') + ' → router: ' + (p.server_ip || '—') +
    ' · ' + (p.server_interface || 'unknown');
  if (Array.isArray(p.lower_interfaces) && p.lower_interfaces.length > 0) {
    text += ' → ' + p.lower_interfaces.join(',');
  }
  const link = p.link_carrier === '1' ? 'UP' : p.link_carrier === '0' ? 'DOWN' : 'UNKNOWN';
  el.clientAddress.textContent = text + ' · LINK ' + link;
}

// The responsiveness strip from rounded figures; `live` while a run goes on.
export function renderResponsiveness(f, live) {
  if (!rpmEl.strip) return;
  rpmEl.idle.textContent = formatLatency(f.idle_ms);
  rpmEl.loaded.textContent = formatLatency(f.loaded_ms.median);
  rpmEl.p90.textContent = formatLatency(f.loaded_ms.p90);
  rpmEl.increase.textContent = f.increase_ms === null ? '—'
    : (f.increase_ms >= 0 ? '+' : '') + formatLatency(f.increase_ms);
  rpmEl.value.textContent = f.rpm === null ? '—' : String(f.rpm);
  rpmEl.band.textContent = f.band === null ? '—' : RPM_BANDS_ZH[f.band];
  rpmEl.band.className = 'rpm-band' + (f.band === null ? '' : ' rpm-' + f.band.toLowerCase());
  rpmEl.samples.textContent = '探测 ' + f.samples.foreign + ' · 自身 ' + f.samples.self + ' · 空闲 ' + f.samples.idle;
  rpmEl.strip.classList.toggle('rpm-live', live);
}
