// Texts of figures, lengths and moments, as the console shows them.

import { text } from './texts.js';

export function finiteOr0(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function fmt(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(1) : '0.0';
}

export function formatBytes(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = finiteOr0(bytes);
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit++;
  }
  return (unit === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[unit];
}

export function formatMemory(kib) {
  const v = finiteOr0(kib);
  if (v >= 1048576) return (v / 1048576).toFixed(2) + ' GiB';
  return (v / 1024).toFixed(1) + ' MiB';
}

export function pad(n, width) {
  return String(n).padStart(width, '0');
}

export function formatDuration(seconds) {
  const s = finiteOr0(seconds);
  const total = s > 0 ? Math.floor(s) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return pad(h, 2) + ':' + pad(m, 2) + ':' + pad(total % 60, 2);
}

export function formatOutage(ms) {
  const v = finiteOr0(ms);
  if (v < 1000) return v + ' ms';
  if (v < 60000) return text('unit.seconds', { s: (v / 1000).toFixed(2) });
  const minutes = Math.floor(v / 60000);
  return text('unit.minutes', { m: minutes, s: ((v - minutes * 60000) / 1000).toFixed(1) });
}

// The local date and time of a moment's text, joined by the given
// separators (date parts, between date and time, time parts, before the
// milliseconds; no milliseconds when that one is null); null for text that
// is not a moment.
export function dateStamp(text, [date, between, time, ms]) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return null;
  const stamp = d.getFullYear() + date + pad(d.getMonth() + 1, 2) + date + pad(d.getDate(), 2) + between +
    pad(d.getHours(), 2) + time + pad(d.getMinutes(), 2) + time + pad(d.getSeconds(), 2);
  return ms === null ? stamp : stamp + ms + pad(d.getMilliseconds(), 3);
}

export function formatTime(text) {
  if (!text) return '--:--:--.---';
  return dateStamp(text, ['-', ' ', ':', '.']) ?? String(text);
}

// Ms of a latency with one decimal, whole from a second on.
export function formatLatency(ms) {
  if (ms === null || ms === undefined) return '—';
  return ms >= 1000 ? ms.toFixed(0) : ms.toFixed(1);
}
