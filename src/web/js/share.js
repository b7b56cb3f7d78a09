// Share links: a result's summary after "#result=" in the page's address.

import { finiteOr0 } from './format.js';
import { RESULTS_SHARE_EVENTS, RESULTS_SHARE_ID, RESULTS_SHARE_MARKS, RESULTS_SHARE_MAX_CHARS, RESULTS_SHARE_POINTS,
  RESULTS_SHARE_PREFIX, resultsMbps, resultsMergeSeries, resultsOwn, resultsRound } from './record.js';
import { resultsFromShare } from './checks.js';
import { linkSeriesLatest } from './link.js';

export function resultsBase64url(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function resultsUnbase64url(text) {
  const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
}

// The compact summary of a result that a share link carries after "#result=":
// base64url of a short JSON object with the figures, a coarse series in
// Mbit/s (at most RESULTS_SHARE_POINTS intervals) and the moments of the
// first RESULTS_SHARE_MARKS link events.
export function resultsEncodeShare(result) {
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
  // The client's link without its hardware address, and the station's
  // figures at the end of the test in place of the (coarse) series' ones.
  if (result.client_link) o.k = resultsShareLink(result.client_link, result.series);
  const start = Date.parse(result.session.started_at);
  const marks = result.events.filter((e) => resultsOwn(RESULTS_SHARE_EVENTS, e.type) && Number.isFinite(Date.parse(e.at)))
    .slice(0, RESULTS_SHARE_MARKS)
    .map((e) => [resultsRound((Date.parse(e.at) - start) / 1000, 1), resultsOwn(RESULTS_SHARE_EVENTS, e.type)]);
  if (Number.isFinite(start) && marks.length) o.e = marks;
  const r = result.responsiveness;
  if (r) o.r = [r.rpm, r.band, r.idle_ms, r.loaded_ms && r.loaded_ms.median];
  return RESULTS_SHARE_PREFIX + resultsBase64url(JSON.stringify(o));
}

// A result's client link as a share link carries it: no hardware address,
// and a station's signal and rates those its series saw last, where it has them.
function resultsShareLink(link, series) {
  const { mac, ...rest } = link;
  if (!rest.wifi || typeof rest.wifi !== 'object') return rest;
  const { mac: station, ...wifi } = rest.wifi;
  const latest = linkSeriesLatest(series);
  const rate = (r, v) => (v === null ? r : { ...(r || {}), bitrate_mbps: v });
  return {
    ...rest,
    wifi: {
      ...wifi,
      signal_dbm: latest.wifi_signal_dbm ?? wifi.signal_dbm ?? null,
      tx: rate(wifi.tx, latest.wifi_tx_mbps),
      rx: rate(wifi.rx, latest.wifi_rx_mbps),
    },
  };
}

// The result a share fragment describes, or null when it is not one or
// anything in it is out of bounds. Never throws.
export function resultsDecodeShare(hash) {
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
