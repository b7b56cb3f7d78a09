// The history list as data, from the store as loaded (entries that fail
// their check counted apart, a store that is no list or no store at all),
// and the two clicks that clear it, on a fixed clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resultsClearClick, resultsHistoryModel } from '../../../src/web/js/history.js';
import { twoSecondResult } from './records_fixture.mjs';

const good = twoSecondResult('cafe0000cafe0000cafe0000', 0);

const EMPTY = '暂无历史记录：每次测试停止后，结果自动保存在这里。';
const count = (n) => '本浏览器保存的结果 ' + n + ' / 50（只存在此浏览器，路由器不保存）';

test('the history list shows what the store holds, and what it cannot read', () => {
  // [what, loaded, problem, armed, { count, clear, note, bad, rows }]
  const CASES = [
    ['empty', { entries: [], results: [], unreadable: false }, '', false,
      { count: count(0), clear: '', note: EMPTY, bad: 0, rows: 0 }],
    ['one good, one bad', { entries: [{}, good], results: [good], unreadable: false }, '', false,
      { count: count(1), clear: '清空全部', note: '', bad: 1, rows: 1 }],
    ['only bad, clearing armed', { entries: [{ session: 7 }], results: [], unreadable: false }, '', true,
      { count: count(0), clear: '再点一次确认清空', note: '', bad: 1, rows: 0 }],
    // Text that is no list: nothing listed, yet it can be cleared.
    ['unreadable', { entries: [], results: [], unreadable: true }, '历史记录无法解析', false,
      { count: count(0), clear: '清空全部', note: '历史记录无法解析', bad: 0, rows: 0 }],
    ['no storage', { entries: [], results: [], unreadable: false }, '浏览器存储不可用，历史记录无法读取', false,
      { count: count(0), clear: '', note: '浏览器存储不可用，历史记录无法读取', bad: 0, rows: 0 }],
  ];
  for (const [what, loaded, problem, armed, want] of CASES) {
    const m = resultsHistoryModel(loaded, problem, armed);
    assert.deepEqual({ ...m, rows: m.rows.length }, want, what);
  }
  const [row] = resultsHistoryModel({ entries: [good], results: [good], unreadable: false }, '', false).rows;
  assert.equal(row.id, 'cafe0000cafe0000cafe0000');
  assert.match(row.when, /^2026-01-01 \d\d:00:00$/);
  assert.equal(row.figures, '2 线程 · 下行 · 00:00:02 · ↓ 8.0 · ↑ 4.0 Mbps');
});

test('clearing takes a second click within three seconds of the first', () => {
  const t0 = 1_000_000;
  // [armed at, clicked at, clears, armed at after]
  const CASES = [
    [-Infinity, t0, false, t0],          // the first click arms
    [t0, t0 + 2999, true, -Infinity],    // the second within 3 s clears
    [t0, t0 + 3000, false, t0 + 3000],   // too late: it arms again
  ];
  for (const [armedAt, now, clear, after] of CASES) {
    assert.deepEqual(resultsClearClick(armedAt, now), { clear, armedAt: after }, String([armedAt, now]));
  }
});
