// Checks of results read from a link or from the store.
//
// A share link is text anyone can write, and the history store is text that
// any script of this origin can write: the page trusts neither. Each record
// read from them goes through its check (resultsFromShare, resultsFromStored
// and the checks of their parts), which looks at every member the page uses
// (type, range, length, count), rebuilds the record from those members only,
// and throws ResultsBadRecord when one is out of bounds. So the summary, the
// chart and the exports only ever see finite numbers within the bounds below,
// texts of bounded length and lists no longer than the page itself writes.

import { RESULTS_UNITS, RESULTS_DIR_KEYS, RESULTS_SHARE_EVENTS, RESULTS_SHARE_ID, RESULTS_SHARE_MARKS, RESULTS_SHARE_POINTS,
  RESULTS_STORED_EVENTS, RESULTS_STORED_POINTS, resultsOwn } from './record.js';
import { EVENT, SCHEMA, SERIES, SERIES_POINT, SNAPSHOT } from './schema.js';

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
const RESULTS_DIRECTIONS = ['', ...Object.keys(RESULTS_DIR_KEYS)];
const RESULTS_LINK_WORDS = ['UP', 'DOWN', 'UNKNOWN'];
const RESULTS_BANDS = ['Poor', 'Fair', 'Good', 'Excellent'];
const RESULTS_SHARE_TYPES = Object.fromEntries(Object.entries(RESULTS_SHARE_EVENTS).map(([k, v]) => [v, k]));

export class ResultsBadRecord extends Error {}

export function resultsNeed(ok, what) {
  if (!ok) throw new ResultsBadRecord(what);
}

// Member checks: each returns the member when it is in bounds and throws
// ResultsBadRecord naming it otherwise.
export const resultsCheck = {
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
export function resultsPick(from, checks) {
  const out = {};
  for (const [key, check] of Object.entries(checks)) {
    if (Object.hasOwn(from, key) && from[key] !== undefined) out[key] = check(from[key], key);
  }
  return out;
}

// The members of `from` that `checks` names, in the order of `record` (a
// SCHEMA entry of the host's record), each through its check: a member the
// host always writes is checked even when it is missing, the others only
// when they are there.
export function resultsRecordFrom(from, record, checks) {
  const out = {};
  for (const [key, rule] of Object.entries(record)) {
    if (!Object.hasOwn(checks, key)) continue;
    if (rule === 'always' || (Object.hasOwn(from, key) && from[key] !== undefined)) out[key] = checks[key](from[key], key);
  }
  return out;
}

// `check(value)`, or null when the value is out of bounds anywhere (or the
// check fails in any other way).
export function resultsChecked(check, value) {
  try {
    return check(value);
  } catch (err) {
    return null;
  }
}

export function resultsTotalsFrom(t) {
  const c = resultsCheck;
  c.object(t, 'totals');
  const bytes = (v, what) => c.number(v, 0, RESULTS_MAX_BYTES, what);
  const mbps = (v, what) => c.number(v, 0, RESULTS_MAX_MBPS, what);
  // The status record's totals, each required.
  const checks = {
    [SNAPSHOT.download_bytes]: bytes,
    [SNAPSHOT.upload_bytes]: bytes,
    [SNAPSHOT.average_download_mbps]: mbps,
    [SNAPSHOT.average_upload_mbps]: mbps,
    [SNAPSHOT.peak_download_mbps]: mbps,
    [SNAPSHOT.peak_upload_mbps]: mbps,
  };
  return Object.fromEntries(Object.entries(checks).map(([key, check]) => [key, check(t[key], key)]));
}

// A series of at most `maxPoints` intervals; RTT lists shorter than the
// byte lists are padded with null, as resultsSeriesOf makes them.
export function resultsSeriesFrom(s, maxPoints) {
  const c = resultsCheck;
  c.object(s, 'series');
  const counts = (v, what) => c.list(v, maxPoints, what).map((b) => c.number(b, 0, RESULTS_MAX_BYTES, what));
  const { download_bytes: DL, upload_bytes: UL, rtt_download_ms: RTT_DL, rtt_upload_ms: RTT_UL } = SERIES_POINT;
  const dl = counts(s[DL], DL);
  const ul = counts(s[UL], UL);
  resultsNeed(dl.length === ul.length, 'series lengths');
  const rtts = (v, what) => {
    const list = c.optional(v, [], (l) => c.list(l, dl.length, what));
    return Array.from({ length: dl.length },
      (_, i) => (i < list.length ? c.numberOrNull(list[i], 0, RESULTS_MAX_MS, what) : null));
  };
  const step = SERIES.interval_seconds;
  return {
    [step]: c.number(s[step], RESULTS_MIN_INTERVAL, RESULTS_MAX_SECONDS, step),
    [DL]: dl,
    [UL]: ul,
    [RTT_DL]: rtts(s[RTT_DL], RTT_DL),
    [RTT_UL]: rtts(s[RTT_UL], RTT_UL),
  };
}

// One event of a session as the host reports it.
export function resultsEventFrom(e) {
  const c = resultsCheck;
  c.object(e, 'event');
  const mbps = (v, what) => c.number(v, 0, RESULTS_MAX_MBPS, what);
  return resultsRecordFrom(e, SCHEMA.event, {
    [EVENT.type]: (v) => c.text(v, RESULTS_MAX_TEXT, 'event type'),
    [EVENT.at]: (v) => c.text(v, RESULTS_MAX_TEXT, 'event at'),
    [EVENT.outage_ms]: (v, what) => c.number(v, 0, RESULTS_MAX_OUTAGE_MS, what),
    [EVENT.download_mbps]: mbps,
    [EVENT.upload_mbps]: mbps,
  });
}

// The responsiveness figures as the page publishes them (any member may be
// missing or null).
export function resultsResponsivenessFrom(r) {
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
export function resultsFromStored(r) {
  const c = resultsCheck;
  c.object(r, 'entry');
  resultsNeed(r.format === 'zandrel-result', 'format');
  const ses = c.object(r.session, 'session');
  const text = (v, what) => c.text(v, RESULTS_MAX_TEXT, what);
  const longText = (v, what) => c.text(v, RESULTS_MAX_LONG_TEXT, what);
  const id = text(ses[SNAPSHOT.id], SNAPSHOT.id);
  resultsNeed(id !== '', SNAPSHOT.id);
  return {
    format: 'zandrel-result',
    version: c.optional(r.version, '', (v) => text(v, 'version')),
    units: RESULTS_UNITS,
    session: {
      [SNAPSHOT.id]: id,
      [SNAPSHOT.state]: c.optional(ses[SNAPSHOT.state], '', (v) => text(v, SNAPSHOT.state)),
      [SNAPSHOT.started_at]: c.optional(ses[SNAPSHOT.started_at], '', (v) => text(v, SNAPSHOT.started_at)),
      [SNAPSHOT.elapsed_seconds]: c.number(ses[SNAPSHOT.elapsed_seconds], 0, RESULTS_MAX_SECONDS, SNAPSHOT.elapsed_seconds),
      [SNAPSHOT.threads]: c.integer(ses[SNAPSHOT.threads], 0, RESULTS_MAX_THREADS, SNAPSHOT.threads),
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
export function resultsFromShare(o) {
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
    events.push({ [EVENT.type]: type, [EVENT.at]: when.toISOString() });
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
      [SNAPSHOT.id]: opt(o.id, '', (v, what) => c.text(v, RESULTS_SHARE_ID, what), 'id'),
      [SNAPSHOT.state]: 'stopped',
      [SNAPSHOT.started_at]: at,
      [SNAPSHOT.elapsed_seconds]: opt(o.s, 0, (v, what) => c.number(v, 0, RESULTS_MAX_SECONDS, what), 's'),
      [SNAPSHOT.threads]: opt(o.n, 0, (v, what) => c.integer(v, 0, RESULTS_MAX_THREADS, what), 'n'),
      directions: opt(o.d, '', (v, what) => c.oneOf(v, RESULTS_DIRECTIONS, what), 'd'),
    },
    totals: {
      [SNAPSHOT.download_bytes]: opt(o.db, 0, bytes, 'db'),
      [SNAPSHOT.upload_bytes]: opt(o.ub, 0, bytes, 'ub'),
      [SNAPSHOT.average_download_mbps]: opt(o.da, 0, mbps, 'da'),
      [SNAPSHOT.average_upload_mbps]: opt(o.ua, 0, mbps, 'ua'),
      [SNAPSHOT.peak_download_mbps]: opt(o.dp, 0, mbps, 'dp'),
      [SNAPSHOT.peak_upload_mbps]: opt(o.up, 0, mbps, 'up'),
    },
    host: null,
    link,
    series: {
      [SERIES.interval_seconds]: step,
      [SERIES_POINT.download_bytes]: toBytes(dl),
      [SERIES_POINT.upload_bytes]: toBytes(ul),
      [SERIES_POINT.rtt_download_ms]: nulls,
      [SERIES_POINT.rtt_upload_ms]: nulls.slice(),
    },
    events,
    responsiveness,
  };
}

