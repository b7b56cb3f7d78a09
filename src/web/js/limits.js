// What limited each direction of a test, from the host's verdict in its
// status (`limited_by`): the record as the page keeps it and the line that
// says it under the metric cards. Pure: no page, no requests.

import { text } from './texts.js';

// Each direction and verdict with the key of its text (./texts.js).
export const LIMITS_WAYS = [['download', 'limits.download'], ['upload', 'limits.upload']];
export const LIMITS_VERDICT_KEYS = {
  link: 'limits.link',
  client: 'limits.client',
  host: 'limits.host',
  unknown: 'limits.unknown',
};
export const LIMITS_CLIENT_HINT_KEY = 'limits.client_hint';

const SHARES = ['link', 'client', 'host'];

function share(v) {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1 ? v : null;
}

// The host's `limited_by` reduced to what the page uses: per direction
// present with a known verdict, the verdict and the three shares (null when
// the host gave none or no valid one); null when no direction is known.
export function limitsOf(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const out = {};
  for (const [way] of LIMITS_WAYS) {
    const d = Object.hasOwn(raw, way) ? raw[way] : undefined;
    if (!d || typeof d !== 'object' || !Object.hasOwn(LIMITS_VERDICT_KEYS, d.verdict)) continue;
    const rec = { verdict: d.verdict };
    for (const k of SHARES) rec[k] = share(d[k]);
    out[way] = rec;
  }
  return Object.keys(out).length ? out : null;
}

// The line for a status record's `limited_by`: one item per known direction
// (way, verdict and text such as "下行 受限于本机浏览器 82%"; the share is
// the verdict's own, left out when unknown) and the hint, set when the
// browser limited a direction; null when there is nothing to say.
export function limitsLine(raw) {
  const limits = limitsOf(raw);
  if (!limits) return null;
  const items = [];
  for (const [way, wayKey] of LIMITS_WAYS) {
    const d = limits[way];
    if (!d) continue;
    const s = d.verdict === 'unknown' ? null : d[d.verdict];
    const line = text(wayKey) + ' ' + text(LIMITS_VERDICT_KEYS[d.verdict]) + (s === null ? '' : ' ' + Math.round(s * 100) + '%');
    items.push({ way, verdict: d.verdict, text: line });
  }
  const hint = items.some((i) => i.verdict === 'client') ? text(LIMITS_CLIENT_HINT_KEY) : '';
  return { items, hint };
}
