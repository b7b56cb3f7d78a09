// Whatever numbers reach the chart, it draws in bounded work: a span that is
// not finite falls back to 10 s, a huge one gets a bounded count of labels,
// and segments that are not finite are left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chartTimeTicks, resultsChartModel, resultsDraw } from '../../../src/web/js/chart.js';

// A history entry as the page stores one (the members the chart reads).
const ENTRY = {
  session: { id: 'cafe0000cafe0000cafe0000', started_at: '2026-01-01T00:00:00Z', elapsed_seconds: 2 },
  totals: { download_bytes: 2e6, upload_bytes: 1e6 },
  series: { interval_seconds: 1, download_bytes: [1e6, 1e6], upload_bytes: [5e5, 5e5] },
  events: [{ type: 'started', at: '2026-01-01T00:00:00Z' }, { type: 'interrupted', at: '2026-01-01T00:00:01Z' }],
};

// A canvas whose context counts the calls made on it.
function countingCanvas() {
  const canvas = { width: 0, height: 0, dataset: {}, calls: 0 };
  const ctx = new Proxy({}, {
    get: (_, key) => (key === 'measureText' ? () => ({ width: 20 }) : () => { canvas.calls++; }),
    set: () => true,
  });
  canvas.getContext = () => ctx;
  return canvas;
}

test('the chart draws any numbers it is given in bounded work', () => {
  globalThis.window = { devicePixelRatio: 1 };
  globalThis.document = { body: {} };
  globalThis.getComputedStyle = () => ({ fontFamily: 'sans-serif', getPropertyValue: () => '' });
  // [elapsed seconds, interval seconds, span drawn, segments drawn]: a finite
  // elapsed time past the series adds a rest segment; intervals whose length
  // or rate is not finite are left out.
  const CHARTS = [
    [Infinity, 1, 10, 2], [NaN, 1, 10, 2], [-5, 1, 10, 2], [1e308, 1, 1e308, 3],
    [2, Infinity, 10, 0], [2, 1e-320, 10, 1],
  ];
  for (const [elapsed, interval, span, segments] of CHARTS) {
    const r = structuredClone(ENTRY);
    r.session.elapsed_seconds = elapsed;
    r.series.interval_seconds = interval;
    const model = resultsChartModel(r, 'history');
    assert.deepEqual([model.span_seconds, model.segments.length], [span, segments], String([elapsed, interval]));
    const canvas = countingCanvas();
    assert.equal(resultsDraw(canvas, { clientWidth: 800, clientHeight: 300 }, model), true);
    assert.ok(canvas.calls < 500, `${canvas.calls} drawing calls for ${[elapsed, interval]}`);
    assert.deepEqual(canvas.dataset, { segments: String(segments), source: 'history' });
  }
  assert.deepEqual(resultsChartModel(ENTRY, 'history').marks, [{ t: 1, type: 'interrupted' }]);
});

test('time labels start at zero, never pass the span and never exceed the slots plus one', () => {
  // [span s, slots, ticks]: the step is the first round one that fits.
  const CASES = [
    [10, 2, [0, 5, 10]],
    [10, 11, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    [61, 10, [0, 10, 20, 30, 40, 50, 60]],
    [3600, 2, [0, 1800, 3600]],
    [3601, 2, [0, 3600]],
    [1e6, 2, [0, 86400 * 6]],  // past a day: whole days
  ];
  for (const [span, slots, ticks] of CASES) assert.deepEqual(chartTimeTicks(span, slots), ticks, String([span, slots]));
  for (const span of [0.5, 7, 59.999, 1e308]) {
    const ticks = chartTimeTicks(span, 5);
    assert.ok(ticks[0] === 0 && ticks.at(-1) <= span && ticks.length <= 6, `${span}: ${ticks}`);
  }
});
