// The results chart: a result's segments as two step curves (download,
// upload) on a canvas, with its link events as dashed marks.

import { pad } from './format.js';
import { resultsOwn, resultsRound, resultsSegments } from './record.js';
import { text } from './texts.js';

// Each link event's colour: the style sheet's variable of that name.
export const RESULTS_MARKS = {
  interrupted: '--amber', stalled: '--amber', resumed: '--green', flow_resumed: '--green',
};

// The chart's colours are the style sheet's, read from its variables on the
// canvas each time it draws, so that they follow the theme.
const CHART_COLOURS = ['--dl', '--ul', '--dl-fill', '--ul-fill', '--hairline', '--time', '--faint', '--amber', '--green'];

function chartColours(canvas) {
  const style = getComputedStyle(canvas);
  const colours = {};
  for (const name of CHART_COLOURS) colours[name] = style.getPropertyValue(name).trim();
  return colours;
}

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

// The plot area's margins in CSS pixels: room for the Mbps labels on the
// left and the time labels below.
const PLOT_MARGIN = { left: 46, right: 10, top: 10, bottom: 20 };

const CURVES = [
  { key: 'download_mbps', stroke: '--dl', fill: '--dl-fill' },
  { key: 'upload_mbps', stroke: '--ul', fill: '--ul-fill' },
];

// Sizes `canvas` to `body` at the device's pixel ratio and clears it: its
// 2D context drawing in CSS pixels, and that size; null while the body has
// no size.
function chartSurface(canvas, body) {
  const dpr = window.devicePixelRatio || 1;
  const width = body.clientWidth;
  const height = body.clientHeight;
  if (width <= 0 || height <= 0) return null;
  const w = Math.round(width * dpr);
  const h = Math.round(height * dpr);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.font = '12px ' + getComputedStyle(document.body).fontFamily;
  return { ctx, width, height, colours: chartColours(canvas) };
}

// The plot area of a surface `width` wide and `height` high, with its
// mapping of seconds (0..span) and Mbit/s (0..yMax) to pixels.
function chartPlot(width, height, span, yMax) {
  const { left, right, top, bottom } = PLOT_MARGIN;
  const w = Math.max(1, width - left - right);
  const h = Math.max(1, height - top - bottom);
  return {
    left, top, width: w, height: h, outerWidth: width,
    x: (t) => left + (t / span) * w,
    y: (v) => top + h - (v / yMax) * h,
  };
}

// Five horizontal lines from 0 to yMax, each labelled on the left.
function drawValueGrid(ctx, plot, yMax, colours) {
  ctx.strokeStyle = colours['--hairline'];
  ctx.fillStyle = colours['--time'];
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const v = (yMax * i) / 4;
    const py = Math.round(plot.y(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(plot.left, py);
    ctx.lineTo(plot.left + plot.width, py);
    ctx.stroke();
    ctx.fillText(v >= 100 ? v.toFixed(0) : String(resultsRound(v, 1)), plot.left - 6, py);
  }
}

// The moments of `tStep` steps from 0 to `span`, at most `slots` + 1 of them
// (the step is at least span / slots).
export function chartTimeTicks(span, slots) {
  const tStep = resultsTimeStep(span, slots);
  const ticks = [];
  for (let k = 0; k <= slots + 1; k++) {
    const t = k * tStep;
    if (!(t <= span + 1e-9)) break;
    ticks.push(t);
  }
  return ticks;
}

// Clock labels under the plot, each kept whole inside the canvas.
function drawTimeLabels(ctx, plot, span) {
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const t of chartTimeTicks(span, Math.max(2, Math.floor(plot.width / 70)))) {
    const label = resultsClock(t);
    const half = ctx.measureText(label).width / 2;
    ctx.fillText(label, Math.min(Math.max(plot.x(t), half + 1), plot.outerWidth - half - 1), plot.top + plot.height + 5);
  }
}

function drawEmptyNote(ctx, plot, colours) {
  ctx.textBaseline = 'middle';
  ctx.fillStyle = colours['--faint'];
  ctx.fillText(text('chart.empty'), plot.left + plot.width / 2, plot.top + plot.height / 2);
}

// Link events: a dashed line at the moment, amber for breaks, green for recoveries.
function drawMarks(ctx, plot, marks, span, colours) {
  ctx.setLineDash([3, 3]);
  for (const m of marks) {
    if (m.t > span) continue;
    const px = Math.round(plot.x(m.t)) + 0.5;
    const color = colours[resultsOwn(RESULTS_MARKS, m.type)];
    ctx.strokeStyle = color;
    ctx.beginPath();
    ctx.moveTo(px, plot.top);
    ctx.lineTo(px, plot.top + plot.height);
    ctx.stroke();
    ctx.fillStyle = color;
    ctx.fillRect(px - 2.5, plot.top, 5, 5);
  }
  ctx.setLineDash([]);
}

// One curve as steps, flat over each segment so that its area is the bytes:
// the filled area down to zero, then its outline.
function drawCurve(ctx, plot, segs, { key, stroke, fill }, colours) {
  const { x, y } = plot;
  ctx.beginPath();
  ctx.moveTo(x(segs[0].from), y(0));
  for (const s of segs) {
    ctx.lineTo(x(s.from), y(s[key]));
    ctx.lineTo(x(s.to), y(s[key]));
  }
  ctx.lineTo(x(segs[segs.length - 1].to), y(0));
  ctx.closePath();
  ctx.fillStyle = colours[fill];
  ctx.fill();
  ctx.beginPath();
  for (const [i, s] of segs.entries()) {
    if (i === 0) ctx.moveTo(x(s.from), y(s[key]));
    else ctx.lineTo(x(s.from), y(s[key]));
    ctx.lineTo(x(s.to), y(s[key]));
  }
  ctx.strokeStyle = colours[stroke];
  ctx.lineWidth = 1.5;
  ctx.stroke();
}

// Draws `model` on `canvas` at the size of `body`; false when the body has
// no size yet (nothing drawn).
export function resultsDraw(canvas, body, model) {
  const surface = chartSurface(canvas, body);
  if (!surface) return false;
  const { ctx, colours } = surface;
  canvas.dataset.segments = String(model.segments.length);
  canvas.dataset.source = model.source;
  const plot = chartPlot(surface.width, surface.height, model.span_seconds, model.y_max_mbps);
  drawValueGrid(ctx, plot, model.y_max_mbps, colours);
  drawTimeLabels(ctx, plot, model.span_seconds);
  if (!model.segments.length) {
    drawEmptyNote(ctx, plot, colours);
    return true;
  }
  drawMarks(ctx, plot, model.marks, model.span_seconds, colours);
  for (const curve of CURVES) drawCurve(ctx, plot, model.segments, curve, colours);
  return true;
}
