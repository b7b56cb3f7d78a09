// What the result card says about a test that has ended, as data: the
// average each way as the headline, volume, length, the best whole second
// beside the host's peak, loaded latency and RPM in words, the limit verdict
// in words, and what happened on the link. Pure: no page, no requests;
// ./card_view.js draws it.

import { fmt, formatBytes, formatDuration, formatLatency, formatOutage, formatTime } from './format.js';
import { limitsOf } from './limits.js';
import { resultsMbps, resultsSeriesOf } from './record.js';
import { text } from './texts.js';

// A probe that got no answer in this long counted at this value (see
// responsiveness.js): a loaded latency at it is a time-out, not a measurement.
export const CARD_PROBE_TIMEOUT_MS = 2000;

const WAYS = [
  { way: 'download', dir: 'dl', label: 'card.down' },
  { way: 'upload', dir: 'ul', label: 'card.up' },
];

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// The best interval of a series in Mbit/s for each way, and its length in
// seconds; null members for an empty series. Only whole intervals count:
// the series leaves out the second under way.
export function bestInterval(seriesAnswer) {
  const s = resultsSeriesOf(seriesAnswer);
  const best = (list) => (list.length ? Math.max(...list.map((b) => resultsMbps(b, s.interval_seconds))) : null);
  return { seconds: s.interval_seconds, download: best(s.download_bytes), upload: best(s.upload_bytes) };
}

// Interruptions and stalls of an event list: how many began and their time
// in all (ms: the host's outage figure, else the time between the two
// events), an episode still open at the end counted up to `endMs` (the
// "stopped" event's moment when the list has one).
export function linkEpisodes(events, endMs = NaN) {
  const list = Array.isArray(events) ? events.filter((e) => e && typeof e === 'object') : [];
  const stoppedAt = list.filter((e) => e.type === 'stopped').map((e) => Date.parse(e.at)).find(Number.isFinite);
  const end = Number.isFinite(stoppedAt) ? stoppedAt : endMs;
  const kinds = { interruptions: ['interrupted', 'resumed'], stalls: ['stalled', 'flow_resumed'] };
  const out = {};
  for (const [name, [begin, finish]] of Object.entries(kinds)) {
    let count = 0;
    let ms = 0;
    let open = null;
    for (const e of list) {
      if (e.type === begin) {
        count++;
        open = Date.parse(e.at);
      } else if (e.type === finish) {
        // A share link's events carry their moments alone: the length is then theirs.
        const between = Date.parse(e.at) - open;
        ms += num(e.outage_ms) > 0 ? num(e.outage_ms) : Number.isFinite(between) && between > 0 ? between : 0;
        open = null;
      }
    }
    if (open !== null && Number.isFinite(open) && Number.isFinite(end) && end > open) ms += end - open;
    out[name] = { count, ms: Math.round(ms) };
  }
  return out;
}

// The latency and RPM lines from responsiveness figures (the published
// form, with `timeouts` when the page counted its time-outs apart): a
// time-out is said as one, and no RPM stands beside it.
export function latencyWords(r) {
  const none = { latency: text('card.latencyNone'), latencyTitle: text('rpm.loaded.title'), rpm: text('card.rpmNone'),
    band: '', rpmTitle: text('rpm.value.title'), timedOut: false };
  if (!r || typeof r !== 'object' || !r.loaded_ms) return none;
  const median = r.loaded_ms.median;
  const timeouts = Number.isInteger(r.timeouts) ? r.timeouts : 0;
  if ((median === null && timeouts > 0) || (typeof median === 'number' && median >= CARD_PROBE_TIMEOUT_MS)) {
    return { ...none, latency: text('card.timeout'), latencyTitle: text('rpm.allTimeouts.title'),
      rpmTitle: text('rpm.allTimeouts.title'), timedOut: true };
  }
  if (typeof median !== 'number') return none;
  let latency = formatLatency(median) + ' ms';
  const idle = r.idle_ms;
  if (typeof idle === 'number') {
    const increase = median - idle;
    // Never a negative increase: a loaded figure below the idle one is none.
    latency += ' · ' + (increase > 0 ? text('card.increase', { ms: formatLatency(increase) }) : text('card.noIncrease'));
  }
  const titles = [text('rpm.loaded.title')];
  if (timeouts > 0) titles.push(text('rpm.timeouts.title', { n: timeouts }));
  if (typeof r.rpm !== 'number' || !Number.isFinite(r.rpm)) {
    return { ...none, latency, latencyTitle: titles.join('\n') };
  }
  const band = typeof r.band === 'string' ? r.band : '';
  const bandWords = band ? text('rpm.band.' + band) : '';
  return {
    latency,
    latencyTitle: titles.join('\n'),
    rpm: String(Math.round(r.rpm)),
    band,
    bandWords,
    rpmTitle: [text('rpm.value.title'), bandWords, ...titles.slice(1)].filter(Boolean).join('\n'),
    timedOut: false,
  };
}

// The verdict of each known direction in words, e.g. "下行：本机浏览器是瓶颈：82% 的时间…".
export function limitWords(raw) {
  const limits = limitsOf(raw);
  if (!limits) return [];
  const out = [];
  for (const { way, label } of WAYS) {
    const d = limits[way];
    if (!d) continue;
    const s = d.verdict === 'unknown' ? null : d[d.verdict];
    const share = s === null ? '—' : Math.round(s * 100) + '%';
    out.push({ way, verdict: d.verdict, text: text(label) + ' · ' + text('limit.' + d.verdict + '.words', { share }) });
  }
  return out;
}

// The card of a test from its host snapshot, its series (the host's answer
// or a result's series) and its responsiveness figures. `opts`: `source`
// ('live', 'history', 'shared' or 'lost'), `directions` ('both', 'dl', 'ul'
// or '' when unknown) and `target` (the test length set, s; 0 for none).
export function resultCard(snapshot, series, responsiveness, opts = {}) {
  const snap = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const source = opts.source || 'live';
  const dirs = opts.directions || '';
  const best = bestInterval(series);
  const bestLabel = best.seconds === 1 ? text('card.best') : text('card.bestOf', { n: best.seconds });
  const ways = WAYS.map(({ way, dir, label }) => {
    const bytes = num(snap[way + '_bytes']);
    const tested = dirs === 'both' || dirs === dir || bytes > 0;
    return {
      way,
      label: text(label),
      tested,
      average: tested ? fmt(snap['average_' + way + '_mbps']) : text('card.notTested'),
      volume: formatBytes(bytes),
      best: best[way] === null ? '—' : fmt(best[way]),
      bestLabel,
      peak: fmt(snap['peak_' + way + '_mbps']),
      peakLabel: text('card.peak'),
    };
  });
  const seconds = num(snap.elapsed_seconds);
  const target = num(opts.target);
  const length = formatDuration(seconds);
  const episodes = linkEpisodes(snap.events, Date.parse(snap.started_at) + seconds * 1000);
  const timeline = [];
  if (episodes.interruptions.count > 0) {
    timeline.push(text('card.interruptions', { n: episodes.interruptions.count, total: formatOutage(episodes.interruptions.ms) }));
  }
  if (episodes.stalls.count > 0) {
    timeline.push(text('card.stalls', { n: episodes.stalls.count, total: formatOutage(episodes.stalls.ms) }));
  }
  const limits = limitWords(snap.limited_by);
  return {
    source,
    sourceText: text('card.source.' + source),
    id: String(snap.id || ''),
    when: snap.started_at ? formatTime(snap.started_at).slice(0, 19) : '',
    threads: text('card.threads', { n: num(snap.threads) }),
    ways,
    duration: target > 0 ? text('card.durationOf', { length, target: text('length.seconds', { n: target }) }) : length,
    latency: latencyWords(responsiveness),
    // A share link carries no verdict: its absence there says nothing of the test.
    limits: limits.length ? limits
      : [{ way: '', verdict: '', text: text(source === 'shared' ? 'card.limitsNotShared' : 'card.limitsNone') }],
    episodes,
    timeline: timeline.length ? timeline.join(' · ') : text('card.timelineClean'),
    troubled: timeline.length > 0,
  };
}

// The card of a stored or shared result (record.js's form).
export function resultCardOf(result, source) {
  const t = result.totals;
  const s = result.session;
  const snap = {
    id: s.id, state: s.state, started_at: s.started_at, elapsed_seconds: s.elapsed_seconds, threads: s.threads,
    download_bytes: t.download_bytes, upload_bytes: t.upload_bytes,
    average_download_mbps: t.average_download_mbps, average_upload_mbps: t.average_upload_mbps,
    peak_download_mbps: t.peak_download_mbps, peak_upload_mbps: t.peak_upload_mbps,
    events: result.events, limited_by: result.limited_by,
  };
  return resultCard(snap, result.series, result.responsiveness, { source, directions: s.directions });
}
