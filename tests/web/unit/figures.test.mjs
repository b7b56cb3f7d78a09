// The responsiveness figures (trimmed mean, median, p90, RPM, bands) from
// their samples.
import { test } from 'node:test';
import * as figures from '../../../src/web/js/figures.js';
import { assertCases } from './cases.mjs';

test('the responsiveness figures give the table of cases', () => {
  const range = (n) => Array.from({ length: n }, (_, i) => i + 1);
  // [expression, expected value]
  const CASES = [
    // Keeps the lowest 95 %: of 1..20 the 20 goes (keeping the lowest 5 % would give 1).
    [`trimmedMean(${JSON.stringify(range(20))})`, 10],
    [`trimmedMean(${JSON.stringify(range(40).reverse())})`, 19.5],
    // Below 20 samples nothing is dropped; 39 drop one, 40 drop two.
    [`trimmedMean(${JSON.stringify(range(19))})`, 10],
    [`trimmedMean(${JSON.stringify([...range(38), 1000])})`, 19.5],
    ['trimmedMean([5])', 5],
    ['trimmedMean([])', null],
    ['trimmedMean([...Array(19).fill(10), 5000])', 10],
    ['medianOf([3, 1, 2])', 2], ['medianOf([4, 1, 3, 2])', 2.5], ['medianOf([])', null],
    [`percentile90(${JSON.stringify(range(10))})`, 9], [`percentile90(${JSON.stringify(range(11))})`, 10],
    ['percentile90([7])', 7],
    ['rpmOf(60)', 1000], ['rpmOf(200)', 300], ['rpmOf(470)', 60000 / 470], ['rpmOf(0)', 60000000],
    ['bandOf(299.9)', 'Poor'], ['bandOf(300)', 'Fair'], ['bandOf(999.9)', 'Fair'], ['bandOf(1000)', 'Good'],
    ['bandOf(6000)', 'Good'], ['bandOf(6000.1)', 'Excellent'], ['bandOf(0)', 'Poor'],
    // Times from a Resource Timing entry, and half the whole fetch for what it lacks.
    ['probeTimes({ connectStart: 10, connectEnd: 14, requestStart: 15, responseStart: 35 }, 99)', { tcp: 4, http: 20 }],
    ['probeTimes({ connectStart: 0, connectEnd: 0, requestStart: 0, responseStart: 0 }, 50)', { tcp: 25, http: 25 }],
    ['probeTimes(null, 30)', { tcp: 15, http: 15 }],
    // Foreign RPM from the trimmed handshake and request times, self RPM from
    // the RTTs, RPM their mean; increase = loaded median - idle median.
    [`roundedFigures(responsivenessFigures({
        idle: [{ tcp: 1, http: 3 }, { tcp: 2, http: 4 }],
        loaded: [{ tcp: 100, http: 300 }, { tcp: 200, http: 400 }],
        self: [100, 200, 300],
        seen: { idle: 2, foreign: 2, self: 3 } }))`,
    { idle_ms: 2.5, loaded_ms: { median: 250, p90: 300, trimmed_mean: 250 }, increase_ms: 247.5,
      rpm: 270, rpm_foreign: 240, rpm_self: 300, band: 'Poor', samples: { idle: 2, foreign: 2, self: 3 } }],
    // Without self samples RPM is the foreign one; without idle probes no increase.
    [`roundedFigures(responsivenessFigures({ idle: [], loaded: [{ tcp: 5, http: 7 }], self: [], seen: { idle: 0, foreign: 1, self: 0 } }))`,
      { idle_ms: null, loaded_ms: { median: 6, p90: 6, trimmed_mean: 6 }, increase_ms: null,
        rpm: 10000, rpm_foreign: 10000, rpm_self: null, band: 'Excellent', samples: { idle: 0, foreign: 1, self: 0 } }],
    [`roundedFigures(responsivenessFigures({ idle: [{ tcp: 1, http: 1 }], loaded: [], self: [], seen: { idle: 1, foreign: 0, self: 0 } }))`,
      { idle_ms: 1, loaded_ms: { median: null, p90: null, trimmed_mean: null }, increase_ms: null,
        rpm: null, rpm_foreign: null, rpm_self: null, band: null, samples: { idle: 1, foreign: 0, self: 0 } }],
    // A run of any length keeps an even subsample of bounded size.
    ['(() => { const b = new BoundedSamples(8); for (let i = 0; i < 100; i++) b.add(i); return [b.seen, b.kept.length <= 8, b.kept[1] - b.kept[0]]; })()',
      [100, true, 16]],
  ];
  assertCases([figures], CASES);
});
