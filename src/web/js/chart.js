// The results chart: a result's segments as two step curves (download,
// upload) on a canvas, with its link events as dashed marks.

import { pad } from './format.js';
import { resultsOwn, resultsRound, resultsSegments } from './record.js';

export const RESULTS_MARKS = {
  interrupted: '#e0a43a', stalled: '#e0a43a', resumed: '#35c46a', flow_resumed: '#35c46a',
};

export function resultsNiceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

export function resultsTimeStep(span, slots) {
  for (const s of [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 28800, 86400]) {
    if (span / s <= slots) return s;
  }
  return Math.ceil(span / slots / 86400) * 86400;
}

export function resultsClock(seconds) {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (h > 0 ? h + ':' + pad(m, 2) : String(m)) + ':' + pad(s % 60, 2);
}

// A segment whose every figure is a finite number: the only kind drawn.
export function resultsDrawable(seg) {
  return [seg.from, seg.to, seg.download_mbps, seg.upload_mbps].every(Number.isFinite);
}

// What the chart shows of `result` (null: nothing) for the view `source`:
// its drawable segments, its marks, the scale's top and the span of time.
export function resultsChartModel(result, source) {
  const segs = result ? resultsSegments(result).filter(resultsDrawable) : [];
  const startMs = result ? Date.parse(result.session.started_at) : NaN;
  const marks = [];
  if (result && Number.isFinite(startMs)) {
    for (const ev of result.events) {
      const at = (Date.parse(ev.at) - startMs) / 1000;
      if (resultsOwn(RESULTS_MARKS, ev.type) && Number.isFinite(at) && at >= 0) marks.push({ t: at, type: ev.type });
    }
  }
  let peak = 0;
  for (const s of segs) peak = Math.max(peak, s.download_mbps, s.upload_mbps);
  const yMax = resultsNiceMax(peak * 1.05);
  const end = segs.length ? segs[segs.length - 1].to : 0;
  const spanWanted = Math.max(10, end, result ? result.session.elapsed_seconds : 0);
  const span = Number.isFinite(spanWanted) ? spanWanted : 10;

  return {
    source,
    id: result ? result.session.id : '',
    segments: segs,
    marks,
    y_max_mbps: yMax,
    span_seconds: span,
  };
}

// Draws `model` on `canvas` at the size of `body`; false when the body has
// no size yet (nothing drawn).
export function resultsDraw(canvas, body, model) {
  const dpr = window.devicePixelRatio || 1;
  const cssW = body.clientWidth;
  const cssH = body.clientHeight;
  if (cssW <= 0 || cssH <= 0) return false;
  const w = Math.round(cssW * dpr);
  const h = Math.round(cssH * dpr);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cssW, cssH);
  ctx.font = '10px ' + getComputedStyle(document.body).fontFamily;
  const segs = model.segments;
  const marks = model.marks;
  const yMax = model.y_max_mbps;
  const span = model.span_seconds;
  const end = segs.length ? segs[segs.length - 1].to : 0;
  canvas.dataset.segments = String(segs.length);
  canvas.dataset.source = model.source;

  const left = 46;
  const right = 10;
  const top = 10;
  const bottom = 20;
  const pw = Math.max(1, cssW - left - right);
  const ph = Math.max(1, cssH - top - bottom);
  const x = (t) => left + (t / span) * pw;
  const y = (v) => top + ph - (v / yMax) * ph;

  // Grid and axes.
  ctx.strokeStyle = '#242a32';
  ctx.fillStyle = '#727d8b';
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const v = (yMax * i) / 4;
    const py = Math.round(y(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(left, py);
    ctx.lineTo(left + pw, py);
    ctx.stroke();
    ctx.fillText(v >= 100 ? v.toFixed(0) : String(resultsRound(v, 1)), left - 6, py);
  }
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  // At most slots + 1 labels: the step is at least span / slots.
  const slots = Math.max(2, Math.floor(pw / 70));
  const tStep = resultsTimeStep(span, slots);
  for (let k = 0; k <= slots + 1; k++) {
    const t = k * tStep;
    if (!(t <= span + 1e-9)) break;
    const label = resultsClock(t);
    const half = ctx.measureText(label).width / 2;
    ctx.fillText(label, Math.min(Math.max(x(t), half + 1), cssW - half - 1), top + ph + 5);
  }

  if (!segs.length) {
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#697381';
    ctx.fillText('开始测试后，这里按秒绘制下行与上行吞吐。', left + pw / 2, top + ph / 2);
    return true;
  }

  // Link events: a dashed line at the moment, amber for breaks, green for recoveries.
  ctx.setLineDash([3, 3]);
  for (const m of marks) {
    if (m.t > span) continue;
    const px = Math.round(x(m.t)) + 0.5;
    ctx.strokeStyle = resultsOwn(RESULTS_MARKS, m.type);
    ctx.beginPath();
    ctx.moveTo(px, top);
    ctx.lineTo(px, top + ph);
    ctx.stroke();
    ctx.fillStyle = resultsOwn(RESULTS_MARKS, m.type);
    ctx.fillRect(px - 2.5, top, 5, 5);
  }
  ctx.setLineDash([]);

  // Each curve as steps: flat over its segment, so its area is the bytes.
  const curve = (key, stroke, fill) => {
    ctx.beginPath();
    ctx.moveTo(x(segs[0].from), y(0));
    for (const s of segs) {
      ctx.lineTo(x(s.from), y(s[key]));
      ctx.lineTo(x(s.to), y(s[key]));
    }
    ctx.lineTo(x(end), y(0));
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.beginPath();
    for (const [i, s] of segs.entries()) {
      if (i === 0) ctx.moveTo(x(s.from), y(s[key]));
      else ctx.lineTo(x(s.from), y(s[key]));
      ctx.lineTo(x(s.to), y(s[key]));
    }
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1.5;
    ctx.stroke();
  };
  curve('download_mbps', '#6aabff', 'rgba(106, 171, 255, .16)');
  curve('upload_mbps', '#58d889', 'rgba(88, 216, 137, .14)');
  return true;
}
