// Writing the page from data: the live test's figures, status, controls,
// timeline, resources and client line, and the responsiveness strip. Nothing
// here fetches or reads the page back as data, and importing it touches no
// page: a View looks up its elements when it is made.

import { fmt, formatBytes, formatDuration, formatLatency, formatMemory, formatOutage, formatTime } from './format.js';
import { limitsLine } from './limits.js';
import { text } from './texts.js';

const RPM_BANDS_ZH = { Poor: '差', Fair: '一般', Good: '良好', Excellent: '优秀' };

// The resource texts before the host's first answer, as the page is served.
export const HOST_FIGURES_UNKNOWN = {
  cpu_total: '—', cpu_cores: 'CPU0 — · CPU1 —', memory_percent: '—', memory_detail: '— / —',
};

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

// The resource texts of a /api/system answer (null: unknown).
function hostTexts(sys) {
  if (!sys) return { cpu_total: '—', cpu_cores: 'CPU cores —', memory_percent: '—', memory_detail: '— / —' };
  const cores = sys.cpu_core_percent;
  return {
    cpu_total: fmt(sys.cpu_percent) + '%',
    cpu_cores: Array.isArray(cores) && cores.length > 0
      ? cores.map((c) => String(c.name ?? '').toUpperCase() + ' ' + fmt(c.percent) + '%').join(' · ')
      : 'CPU cores —',
    memory_percent: fmt(sys.mem_used_percent) + '%',
    memory_detail: formatMemory(sys.mem_used_kb) + ' / ' + formatMemory(sys.mem_total_kb),
  };
}

// `doc` is the page's document; a View writes only the elements it looked
// up in it when made, and makes new ones (timeline rows, limit items) there.
export class View {
  constructor(doc) {
    this.doc = doc;
    const id = (name) => doc.getElementById(name);
    this.el = {
      status: id('status'),
      downloadCurrent: id('download-current'),
      downloadPeak: id('download-peak'),
      downloadAverage: id('download-average'),
      downloadBytes: id('download-bytes'),
      uploadCurrent: id('upload-current'),
      uploadPeak: id('upload-peak'),
      uploadAverage: id('upload-average'),
      uploadBytes: id('upload-bytes'),
      threads: id('threads'),
      dirDL: id('dir-dl'),
      dirUL: id('dir-ul'),
      start: id('start'),
      stop: id('stop'),
      cpuTotal: id('cpu-total'),
      cpuCores: id('cpu-cores'),
      memoryPercent: id('memory-percent'),
      memoryDetail: id('memory-detail'),
      sessionMeta: id('session-meta'),
      timeline: id('timeline'),
      clientAddress: id('client-address'),
      elapsed: id('elapsed'),
      streamState: id('stream-state'),
    };
    const q = (selector) => doc.querySelector(selector);
    this.rpmEl = {
      strip: q('.rpm-strip'),
      idle: q('.rpm-strip .rpm-idle'),
      loaded: q('.rpm-strip .rpm-loaded'),
      p90: q('.rpm-strip .rpm-p90'),
      increase: q('.rpm-strip .rpm-increase'),
      value: q('.rpm-strip .rpm-value'),
      band: q('.rpm-strip .rpm-band'),
      samples: q('.rpm-strip .rpm-samples'),
    };
    this.limitEl = {
      line: q('.limit-line'),
      items: q('.limit-line .limit-items'),
      hint: q('.limit-line .limit-hint'),
    };
  }

  setStatus(state, text) {
    this.el.status.className = 'status ' + state;
    this.el.status.textContent = text;
  }

  renderControls(test) {
    const el = this.el;
    el.start.disabled = test.running;
    el.stop.disabled = !test.running || test.stopping;
    el.threads.disabled = test.running;
  }

  renderThreads(threads) {
    this.el.threads.value = String(threads);
  }

  renderStreamState(open, target) {
    this.el.streamState.textContent = 'FULL DUPLEX ' + open + '/' + target;
  }

  appendLog(kind, timeText, title, detail) {
    const doc = this.doc;
    const timeline = this.el.timeline;
    const placeholder = timeline.querySelector('.empty');
    if (placeholder) placeholder.remove();
    const row = doc.createElement('div');
    row.className = 'log-row ' + kind;
    const time = doc.createElement('time');
    time.textContent = timeText;
    const marker = doc.createElement('span');
    marker.className = 'marker';
    const body = doc.createElement('div');
    const strong = doc.createElement('strong');
    strong.textContent = title;
    body.appendChild(strong);
    if (detail) {
      const span = doc.createElement('span');
      span.textContent = detail;
      body.appendChild(span);
    }
    row.append(time, marker, body);
    timeline.appendChild(row);
    timeline.scrollTop = timeline.scrollHeight;
  }

  appendEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    const make = Object.prototype.hasOwnProperty.call(EVENT_ROWS, ev.type) ? EVENT_ROWS[ev.type] : null;
    if (!make) return;
    const [kind, title, detail] = make(ev);
    this.appendLog(kind, formatTime(ev.at), title, detail);
  }

  // The figures, session line and status of a snapshot, and its new events.
  renderSnapshot(snap, newEvents) {
    const el = this.el;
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

    if (snap.state === 'running') this.setStatus('running', '全双工运行中');
    else if (snap.state === 'interrupted') this.setStatus('interrupted', '链路中断 ' + formatTime(snap.interrupted_at));
    else if (snap.state === 'stopped') this.setStatus('stopped', '已停止');

    for (const ev of newEvents) this.appendEvent(ev);
    this.renderLimits(snap.limited_by);
  }

  // The line under the metric cards that says what limited each direction;
  // hidden while the host does not know.
  renderLimits(limitedBy) {
    const limitEl = this.limitEl;
    const line = limitsLine(limitedBy);
    limitEl.line.hidden = line === null;
    if (line === null) return;
    limitEl.items.replaceChildren(...line.items.map((i) => {
      const span = this.doc.createElement('span');
      span.className = 'limit-item limit-' + i.verdict;
      span.textContent = i.text;
      return span;
    }));
    limitEl.hint.textContent = line.hint;
    limitEl.hint.hidden = line.hint === '';
  }

  clearTimeline() {
    this.el.timeline.replaceChildren();
  }

  // Writes the host's resources from a /api/system answer (null: unknown) and
  // returns the texts written, as a result records them.
  renderSystem(sys) {
    const el = this.el;
    const host = hostTexts(sys);
    el.cpuTotal.textContent = host.cpu_total;
    el.cpuCores.textContent = host.cpu_cores;
    el.memoryPercent.textContent = host.memory_percent;
    el.memoryDetail.textContent = host.memory_detail;
    return host;
  }

  // The client line from a /api/ping answer.
  renderClient(p) {
    let text = 'client: ' + (p.client_ip || '—') + ' → router: ' + (p.server_ip || '—') +
      ' · ' + (p.server_interface || 'unknown');
    if (Array.isArray(p.lower_interfaces) && p.lower_interfaces.length > 0) {
      text += ' → ' + p.lower_interfaces.join(',');
    }
    const link = p.link_carrier === '1' ? 'UP' : p.link_carrier === '0' ? 'DOWN' : 'UNKNOWN';
    this.el.clientAddress.textContent = text + ' · LINK ' + link;
  }

  // The responsiveness strip from rounded figures; `live` while a run goes on.
  // With `timeouts` (measuredFigures) a loaded figure that no measured probe
  // gives is said as a time-out; an increase below zero is none.
  renderResponsiveness(f, live) {
    const rpmEl = this.rpmEl;
    if (!rpmEl.strip) return;
    const timeouts = Number.isInteger(f.timeouts) ? f.timeouts : 0;
    const loaded = (v) => (v === null && timeouts > 0 ? text('rpm.timeout') : formatLatency(v));
    rpmEl.idle.textContent = formatLatency(f.idle_ms);
    rpmEl.loaded.textContent = loaded(f.loaded_ms.median);
    rpmEl.p90.textContent = loaded(f.loaded_ms.p90);
    rpmEl.increase.textContent = f.increase_ms === null ? '—'
      : (f.increase_ms > 0 ? '+' + formatLatency(f.increase_ms) : formatLatency(0));
    const increaseItem = rpmEl.increase.parentElement;
    if (increaseItem) {
      increaseItem.title = f.increase_ms !== null && f.increase_ms < 0
        ? text('rpm.noIncrease', { ms: formatLatency(-f.increase_ms) }) : text('rpm.increase.title');
    }
    const score = rpmEl.value.parentElement;
    if (score) {
      const notes = [text('rpm.value.title')];
      if (timeouts > 0) notes.push(text(f.loaded_ms.median === null ? 'rpm.allTimeouts.title' : 'rpm.timeouts.title', { n: timeouts }));
      if (f.band !== null) notes.push(text('rpm.band.' + f.band));
      score.title = notes.join('\n');
    }
    rpmEl.value.textContent = f.rpm === null ? '—' : String(f.rpm);
    rpmEl.band.textContent = f.band === null ? '—' : RPM_BANDS_ZH[f.band];
    rpmEl.band.className = 'rpm-band' + (f.band === null ? '' : ' rpm-' + f.band.toLowerCase());
    rpmEl.samples.textContent = '探测 ' + f.samples.foreign + ' · 自身 ' + f.samples.self + ' · 空闲 ' + f.samples.idle;
    rpmEl.strip.classList.toggle('rpm-live', live);
  }
}
