// A result (export, history entry, shared summary) is one plain object,
// resultsBuild's form, made from a snapshot of the host's status, its
// per-second series (`/api/test/series`) and what the page knows besides.
// Every segment is drawn at bytes * 8 / its length / 10^6, so the area under
// each curve is the bytes moved.

import { finiteOr0, fmt, formatBytes, formatDuration, formatTime, dateStamp } from './format.js';
import { limitsOf } from './limits.js';
import { text } from './texts.js';

export const RESULTS_UNITS = 'Mbit/s = 10^6 payload bits per second';
export const RESULTS_STORED_POINTS = 600;      // longer series are merged pairwise before storing
export const RESULTS_STORED_EVENTS = 100;
export const RESULTS_SHARE_POINTS = 120;
export const RESULTS_SHARE_PREFIX = '#result=';
export const RESULTS_SHARE_MARKS = 30;  // link events a share link carries at most
export const RESULTS_SHARE_ID = 10;     // characters of the session id a share link carries
// Characters after "#result=" read at most: the encoder's bounds keep a
// summary to a few thousand.
export const RESULTS_SHARE_MAX_CHARS = 16384;
export const RESULTS_SHARE_EVENTS = { interrupted: 'i', resumed: 'r', stalled: 's', flow_resumed: 'f' };
// Each direction a result may have, with the key of its text (./texts.js).
export const RESULTS_DIR_KEYS = { both: 'dir.both', dl: 'dir.dl', ul: 'dir.ul' };

// The value a name map holds under `key` itself, never one it inherits
// ("constructor", "toString" ...); undefined when it has none.
export function resultsOwn(map, key) {
  return typeof key === 'string' && Object.hasOwn(map, key) ? map[key] : undefined;
}

export function resultsRound(v, places) {
  const f = 10 ** places;
  return Math.round(finiteOr0(v) * f) / f;
}

export function resultsMbps(bytes, seconds) {
  return seconds > 0 ? finiteOr0(bytes) * 8 / seconds / 1e6 : 0;
}

export function resultsSum(list) {
  let s = 0;
  for (const v of list) s += finiteOr0(v);
  return s;
}

// Merges adjacent intervals until at most `max` remain: sums of bytes, the
// mean of the RTTs present; the interval doubles at each pass.
export function resultsMergeSeries(series, max) {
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
export function resultsSeriesOf(answer) {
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

export function resultsLink(ping) {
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


// A copy of published figures, or null for none.
export function resultsFiguresCopy(r) {
  if (!r || typeof r !== 'object') return null;
  try {
    return JSON.parse(JSON.stringify(r));
  } catch (err) {
    return null;
  }
}

// One result from a snapshot, the host's series answer and what the page
// knows besides (`extra`: dir, host, ping, version, responsiveness).
export function resultsBuild(snap, seriesAnswer, extra) {
  const series = resultsSeriesOf(seriesAnswer);
  const num = (v) => finiteOr0(v);
  return {
    format: 'zandrel-result',
    version: extra.version || '',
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
    host: extra.host || null,
    link: resultsLink(extra.ping),
    series,
    events: Array.isArray(snap.events) ? snap.events.filter((e) => e && typeof e === 'object') : [],
    responsiveness: resultsFiguresCopy(extra.responsiveness),
    // What limited each direction, as the host judged it (null: not known).
    limited_by: limitsOf(snap.limited_by),
  };
}

// The drawn segments of a result: one per interval of its series, then one
// from the end of the series to its elapsed time carrying the rest of its
// totals (left out when the totals are behind the series).
export function resultsSegments(result) {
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

// One line of figures: when, threads, directions, length, averages, peaks,
// volumes and, when known, responsiveness; `brief`, the history list's, has
// threads, directions, length and averages only.
export function resultsSummaryText(result, brief = false) {
  const t = result.totals;
  const ses = result.session;
  const head = [
    text('summary.threads', { n: ses.threads }),
    resultsOwn(RESULTS_DIR_KEYS, ses.directions) ? text(RESULTS_DIR_KEYS[ses.directions]) : '—',
    formatDuration(ses.elapsed_seconds),
  ];
  if (brief) {
    return [...head, '↓ ' + fmt(t.average_download_mbps), '↑ ' + fmt(t.average_upload_mbps) + ' Mbps'].join(' · ');
  }
  const parts = [
    formatTime(ses.started_at).slice(0, 19),
    ...head,
    text('summary.download', { average: fmt(t.average_download_mbps), peak: fmt(t.peak_download_mbps), bytes: formatBytes(t.download_bytes) }),
    text('summary.upload', { average: fmt(t.average_upload_mbps), peak: fmt(t.peak_upload_mbps), bytes: formatBytes(t.upload_bytes) }),
  ];
  const r = result.responsiveness;
  if (r && Number.isFinite(r.rpm)) parts.push('RPM ' + Math.round(r.rpm) + (r.band ? ' ' + r.band : ''));
  if (result.link && result.link.server_interface) parts.push(result.link.server_interface + ' LINK ' + (result.link.link || 'UNKNOWN'));
  return parts.join(' · ');
}

// The form a result is stored in at `savedAt` (ms since the epoch): the
// series at most RESULTS_STORED_POINTS long, the first RESULTS_STORED_EVENTS
// events.
export function resultsForStorage(result, savedAt) {
  return {
    ...result,
    saved_at: new Date(savedAt).toISOString(),
    series: resultsMergeSeries(result.series, RESULTS_STORED_POINTS),
    events: result.events.slice(0, RESULTS_STORED_EVENTS),
  };
}

export function resultsFileName(result, ext) {
  const stamp = dateStamp(result.session.started_at, ['', '-', '', null]) ?? 'result';
  return 'zandrel-' + stamp + (result.session.id ? '-' + result.session.id.slice(0, 8) : '') + '.' + ext;
}

// The JSON export: the result with each interval's rate in Mbit/s beside its bytes.
export function resultsForExport(result) {
  const s = result.series;
  const mbps = (list) => list.map((b) => resultsRound(resultsMbps(b, s.interval_seconds), 3));
  return { ...result, series: { ...s, download_mbps: mbps(s.download_bytes), upload_mbps: mbps(s.upload_bytes) } };
}

// One header line, then one line per interval of the series.
export function resultsCSV(result) {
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
