// The texts of figures, lengths and moments at their edge cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as format from '../../../src/web/js/format.js';
import { assertCases } from './cases.mjs';

test('the format functions give the texts of their edge cases', () => {
  const CASES = [
    ['fmt(12.345)', '12.3'], ['fmt(0)', '0.0'], ['fmt(undefined)', '0.0'], ['fmt(null)', '0.0'],
    ['fmt(NaN)', '0.0'], ['fmt(Infinity)', '0.0'], ['fmt("x")', '0.0'],
    ['formatBytes(0)', '0 B'], ['formatBytes(1023)', '1023 B'], ['formatBytes(1024)', '1.0 KiB'],
    ['formatBytes(1536)', '1.5 KiB'], ['formatBytes(5 * 2 ** 30)', '5.0 GiB'],
    ['formatBytes(2 ** 50)', '1024.0 TiB'], ['formatBytes(3 * 2 ** 60)', '3145728.0 TiB'],
    ['formatBytes("x")', '0 B'], ['formatBytes(undefined)', '0 B'],
    ['formatOutage(0)', '0 ms'], ['formatOutage(999)', '999 ms'], ['formatOutage(1000)', '1.00 秒'],
    ['formatOutage(59999)', '60.00 秒'], ['formatOutage(60000)', '1 分 0.0 秒'],
    ['formatOutage(119999)', '1 分 60.0 秒'], ['formatOutage(125500)', '2 分 5.5 秒'],
    ['formatOutage(undefined)', '0 ms'],
    ['formatDuration(0)', '00:00:00'], ['formatDuration(3599.9)', '00:59:59'],
    ['formatDuration(3661)', '01:01:01'], ['formatDuration(360000)', '100:00:00'],
    ['formatDuration(-5)', '00:00:00'], ['formatDuration("x")', '00:00:00'],
    ['formatMemory(1048575)', '1024.0 MiB'], ['formatMemory(1048576)', '1.00 GiB'],
    ['formatMemory(512)', '0.5 MiB'], ['formatMemory(null)', '0.0 MiB'],
    ['formatTime("")', '--:--:--.---'], ['formatTime(undefined)', '--:--:--.---'],
    ['formatTime("not a time")', 'not a time'],
    ['formatTime(new Date(2026, 0, 2, 3, 4, 5, 6).toISOString())', '2026-01-02 03:04:05.006'],
    ['formatTime("2026-09-07T04:22:42.123456789Z").length', 23],
  ];
  assertCases([format], CASES);
  // A time with nine fraction digits and an offset lands on the right local moment.
  const d = new Date(Date.UTC(2026, 8, 7, 4, 22, 42, 123));
  const p = (n, w = 2) => String(n).padStart(w, '0');
  assert.equal(format.formatTime('2026-09-07T06:22:42.123456789+02:00'),
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.123`);
});
