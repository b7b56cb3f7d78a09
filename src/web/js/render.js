// Writing the page from data: the live test's figures, status, controls,
// timeline, resources and client line, and the responsiveness strip. Nothing
// here fetches or reads the page back as data, and importing it touches no
// page: a View looks up its elements when it is made.

import { fmt, formatBytes, formatDuration, formatLatency, formatMemory, formatOutage, formatTime } from './format.js';
import { limitsLine } from './limits.js';
import { text } from './texts.js';

// The resource texts before the host's first answer, as the page is served.
export const HOST_FIGURES_UNKNOWN = {
  cpu_total: '—', cpu_cores: 'CPU0 — · CPU1 —', memory_percent: '—', memory_detail: '— / —',
};

function speedsText(ev) {
  return text('event.speeds', { dl: fmt(ev.download_mbps), ul: fmt(ev.upload_mbps) });
}

// Row kind, title and detail for each event type that the timeline shows.
const EVENT_ROWS = {
  interrupted: (ev) => ['interrupted', text('event.interrupted'), speedsText(ev)],
  resumed: (ev) => ['resumed', text('event.resumed'),
    text('event.resumed_detail', { outage: formatOutage(ev.outage_ms), speeds: speedsText(ev) })],
  stalled: (ev) => ['interrupted', text('event.stalled'), speedsText(ev)],
  flow_resumed: (ev) => ['resumed', text('event.flow_resumed'),
    text('event.flow_resumed_detail', { outage: formatOutage(ev.outage_ms), speeds: speedsText(ev) })],
};

// The resource texts of a /api/system answer (null: unknown).
function hostTexts(sys) {
  if (!sys) return { cpu_total: '—', cpu_cores: text('label.cores_unknown'), memory_percent: '—', memory_detail: '— / —' };
  const cores = sys.cpu_core_percent;
  return {
    cpu_total: fmt(sys.cpu_percent) + '%',
    cpu_cores: Array.isArray(cores) && cores.length > 0
      ? cores.map((c) => String(c.name ?? '').toUpperCase() + ' ' + fmt(c.percent) + '%').join(' · ')
      : text('label.cores_unknown'),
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
    // What was written from data, to write again when the language changes:
    // the status text (a function giving it in the page's language, or null
    // while the page's own text stands), whether a session line was written,
    // each timeline row with its event, the last limits and responsiveness.
    this.said = { status: null, session: false, rows: [], limits: undefined, rpm: null };
  }

  // `say` is the text, or a function that gives it in the page's language.
  setStatus(state, say) {
    this.said.status = typeof say === 'function' ? say : () => say;
    this.el.status.className = 'status ' + state;
    this.el.status.textContent = this.said.status();
  }

  // Writes again in the page's language now what this View wrote from data;
  // the page's own texts are ./page_texts.js's.
  relabel() {
    const el = this.el;
    el.status.textContent = this.said.status ? this.said.status() : text('page.status');
    if (!this.said.session) el.sessionMeta.textContent = text('page.no_session');
    for (const { row, ev } of this.said.rows) {
      const [, title, detail] = EVENT_ROWS[ev.type](ev);
      const body = row.children[2];
      body.children[0].textContent = title;
      if (body.children.length > 1) body.children[1].textContent = detail;
    }
    if (this.said.limits !== undefined) this.renderLimits(this.said.limits);
    if (this.said.rpm) this.renderResponsiveness(...this.said.rpm);
    else if (this.rpmEl.samples) this.rpmEl.samples.textContent = text('page.rpm_samples');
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
    this.el.streamState.textContent = text('label.streams', { open, target });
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
    return row;
  }

  appendEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    const make = Object.prototype.hasOwnProperty.call(EVENT_ROWS, ev.type) ? EVENT_ROWS[ev.type] : null;
    if (!make) return;
    const [kind, title, detail] = make(ev);
    const row = this.appendLog(kind, formatTime(ev.at), title, detail);
    this.said.rows.push({ row, ev });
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
      this.said.session = true;
      const active = snap.active_streams === undefined || snap.active_streams === null ? 0 : snap.active_streams;
      el.sessionMeta.textContent = text('label.session', {
        id: String(snap.id).slice(0, 10), active, threads: snap.threads, elapsed: formatDuration(snap.elapsed_seconds),
      });
    }

    if (snap.state === 'running') this.setStatus('running', () => text('status.running'));
    else if (snap.state === 'interrupted') {
      const at = formatTime(snap.interrupted_at);
      this.setStatus('interrupted', () => text('status.interrupted', { at }));
    } else if (snap.state === 'stopped') this.setStatus('stopped', () => text('status.stopped'));

    for (const ev of newEvents) this.appendEvent(ev);
    this.renderLimits(snap.limited_by);
  }

  // The line under the metric cards that says what limited each direction;
  // hidden while the host does not know.
  renderLimits(limitedBy) {
    this.said.limits = limitedBy;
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
    this.said.rows = [];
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
    const lower = Array.isArray(p.lower_interfaces) && p.lower_interfaces.length > 0
      ? ' → ' + p.lower_interfaces.join(',') : '';
    const link = text(p.link_carrier === '1' ? 'label.link_up' : p.link_carrier === '0' ? 'label.link_down' : 'label.link_unknown');
    this.el.clientAddress.textContent = text('label.client', {
      client: p.client_ip || '—', router: p.server_ip || '—', ifname: p.server_interface || 'unknown', lower, link,
    });
  }

  // The responsiveness strip from rounded figures; `live` while a run goes on.
  // With `timeouts` (measuredFigures) a loaded figure that no measured probe
  // gives is said as a time-out; an increase below zero is none.
  renderResponsiveness(f, live) {
    const rpmEl = this.rpmEl;
    if (!rpmEl.strip) return;
    this.said.rpm = [f, live];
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
    rpmEl.band.textContent = f.band === null ? '—' : text('rpm.' + f.band);
    rpmEl.band.className = 'rpm-band' + (f.band === null ? '' : ' rpm-' + f.band.toLowerCase());
    rpmEl.samples.textContent = text('rpm.samples', f.samples);
    rpmEl.strip.classList.toggle('rpm-live', live);
  }
}
