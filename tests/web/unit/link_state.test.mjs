// What the page says of its connection beside the figures, and the test
// length: the state decision over a table of cases, its line, the length's
// choices and when a test is due to stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LINK_SILENCE_MS, linkState, linkStateText } from '../../../src/web/js/link_state.js';
import { lengthDue, loadLength, parseLength, saveLength } from '../../../src/web/js/test_length.js';

const NOW = Date.parse('2027-01-03T12:00:30Z');
const AT = (s) => new Date(NOW + s * 1000).toISOString();
const RUNNING = { state: 'running', id: 'a1', events: [{ type: 'started', at: AT(-30) }] };
const base = { running: true, stopping: false, lost: false, lostAt: NaN, failingSince: null, lastAnswerAt: NOW - 400, snap: RUNNING, now: NOW };

test('the state decision: what is happening, since when, and whether the figures are stale', () => {
  // [what, input changes, kind, since, stale]
  const CASES = [
    ['all well', {}, '', NaN, false],
    ['idle page', { running: false, snap: null }, '', NaN, false],
    ['stopping: no alarm while the page ends it', { stopping: true, failingSince: NOW - 5000 }, '', NaN, false],
    ['polls failing', { failingSince: NOW - 9000 }, 'unreachable', NOW - 9000, true],
    ['failing since after the last answer: since that answer', { failingSince: NOW - 1000, lastAnswerAt: NOW - 2500 },
      'unreachable', NOW - 2500, true],
    ['no answer for longer than the silence', { lastAnswerAt: NOW - LINK_SILENCE_MS - 1 }, 'silent', NOW - LINK_SILENCE_MS - 1, true],
    ['an answer just within it', { lastAnswerAt: NOW - LINK_SILENCE_MS }, '', NaN, false],
    ['the host restarted, whatever else', { lost: true, lostAt: NOW - 2000, running: false, failingSince: NOW }, 'restarted', NOW - 2000, true],
    ['interrupted at the host', { snap: { ...RUNNING, state: 'interrupted', interrupted_at: AT(-4) } }, 'interrupted', NOW - 4000, true],
    ['interrupted, moment unknown', { snap: { ...RUNNING, state: 'interrupted' } }, 'interrupted', NaN, true],
    ['a stall still open', { snap: { ...RUNNING, events: [...RUNNING.events, { type: 'stalled', at: AT(-9) }] } }, 'stalled', NOW - 9000, true],
    ['a stall that ended', { snap: { ...RUNNING, events: [...RUNNING.events, { type: 'stalled', at: AT(-9) }, { type: 'flow_resumed', at: AT(-1) }] } },
      '', NaN, false],
    ['unreachable beats what the last snapshot said', { failingSince: NOW - 1000, snap: { ...RUNNING, state: 'interrupted' } },
      'unreachable', NOW - 1000, true],
  ];
  const got = CASES.map(([what, change]) => {
    const s = linkState({ ...base, ...change });
    return [what, s.kind, s.since, s.stale];
  });
  assert.deepEqual(got, CASES.map(([what, , ...want]) => [what, ...want]));
});

test('the state line says what, since when and for how long', () => {
  const line = linkStateText({ kind: 'unreachable', since: NOW - 9000 }, NOW);
  assert.match(line, /^主机不可达，自 \d\d:\d\d:\d\d 起（9 秒）：显示的是断开前的数据$/);
  assert.equal(linkStateText({ kind: '', since: NaN }, NOW), '');
  assert.match(linkStateText({ kind: 'stalled', since: NaN }, NOW), /^数据流停滞，自 — 起（—）/);
});

test('the test length: its choices, when a test is due, and what is kept', () => {
  // [value, as a length]
  const PARSED = [['10', 10], [30, 30], ['60', 60], ['0', 0], ['15', 0], ['', 0], [null, 0], ['abc', 0], [' 30 ', 30]];
  assert.deepEqual(PARSED.map(([v]) => [v, parseLength(v)]), PARSED);
  // [length, elapsed, due]
  const DUE = [[0, 1e6, false], [10, 9.99, false], [10, 10, true], [10, 12.5, true], [30, NaN, false]];
  assert.deepEqual(DUE.map(([l, e]) => [l, e, lengthDue(l, e)]), DUE);

  const kept = new Map();
  const storage = () => ({ getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v) });
  assert.equal(loadLength(storage), 0);
  saveLength(storage, 30);
  assert.equal(loadLength(storage), 30);
  const broken = () => { throw new Error('storage denied'); };
  saveLength(broken, 10);
  assert.equal(loadLength(broken), 0);
});
