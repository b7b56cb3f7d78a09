// The history store over a stand-in for the browser's storage: the 51st
// result evicts the oldest, a full store drops old entries to fit, and a
// browser without storage is said to be one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RESULTS_HISTORY_MAX, ResultsStore } from '../../../src/web/js/store.js';
import { twoSecondResult } from './records_fixture.mjs';

class MemoryStorage {
  constructor() { this.items = new Map(); this.limit = Infinity; }

  getItem(k) { return this.items.has(k) ? this.items.get(k) : null; }

  setItem(k, v) {
    if (v.length > this.limit) throw new DOMException('full', 'QuotaExceededError');
    this.items.set(k, String(v));
  }

  removeItem(k) { this.items.delete(k); }
}

// The wall clock the store reads when it saves an entry.
const SAVED_AT = '2026-02-03T04:05:06.000Z';
const clock = () => Date.parse(SAVED_AT);

test('the 51st result evicts the oldest; a full store drops old entries to fit', () => {
  const storage = new MemoryStorage();
  const store = new ResultsStore(() => storage, 'k', clock);
  const id = (n) => 'e' + String(n).padStart(23, '0');
  for (let n = 1; n <= 51; n++) store.put(twoSecondResult(id(n), n % 60));
  const ids = store.read().map((r) => r.session.id);
  assert.equal(ids.length, RESULTS_HISTORY_MAX);
  assert.equal(ids[0], id(51));
  assert.equal(ids.at(-1), id(2));
  assert.equal(store.read()[0].saved_at, SAVED_AT, 'saved at the time of its clock');

  // A store that refuses more than 20 entries' worth keeps the newest that fit.
  storage.limit = Math.floor(storage.getItem('k').length / 50 * 20.5);
  store.put(twoSecondResult(id(52), 52));
  const left = store.read().map((r) => r.session.id);
  assert.equal(left.length, 20);
  assert.deepEqual([left[0], left.at(-1)], [id(52), id(33)]);
  assert.equal(store.problem, '');

  // Storing the same session again replaces its entry; deleting removes it.
  store.put(twoSecondResult(id(40), 1));
  assert.deepEqual(store.read().map((r) => r.session.id).slice(0, 2), [id(40), id(52)]);
  store.delete(id(40));
  assert.equal(store.read().some((r) => r.session.id === id(40)), false);
});

test('a browser without storage, or with a store that is not a list, is said to be one', () => {
  const none = new ResultsStore(() => { throw new DOMException('denied', 'SecurityError'); }, 'k', clock);
  assert.deepEqual(none.load(), { entries: [], results: [], unreadable: false });
  assert.match(none.problem, /浏览器存储不可用/);
  none.put(twoSecondResult('x', 1));
  assert.match(none.problem, /浏览器存储不可用或已满/);

  const storage = new MemoryStorage();
  storage.setItem('k', '{"not": "a list"}');
  const bad = new ResultsStore(() => storage, 'k', clock);
  assert.equal(bad.load().unreadable, true);
  assert.equal(bad.problem, '历史记录无法解析');
  bad.clear();
  assert.deepEqual(bad.load(), { entries: [], results: [], unreadable: false });
});

test('a stored result follows figures that settle later, unless it was deleted', () => {
  const storage = new MemoryStorage();
  const store = new ResultsStore(() => storage, 'k', clock);
  const saved = twoSecondResult('f', 1);
  store.put(saved);
  const figures = (rpm) => ({ rpm, band: 'Good', samples: { idle: 1, foreign: 2, self: 3 } });
  assert.equal(store.follow(saved, figures(1000)), true);
  assert.deepEqual(store.read()[0].responsiveness, figures(1000));
  const writes = storage.items.get('k');
  assert.equal(store.follow(saved, figures(1000)), false, 'the same figures are not written again');
  assert.equal(storage.items.get('k'), writes);
  store.delete('f');
  assert.equal(store.follow(saved, figures(2000)), false);
  assert.deepEqual(store.read(), [], 'a deleted result stays gone');
  assert.deepEqual(saved.responsiveness, figures(2000));
});
