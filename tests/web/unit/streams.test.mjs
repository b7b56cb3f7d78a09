// The upload pumps of the test's streams: while streams are still opening
// only one pumps, and the others start once every stream of the target is
// open or no stream has opened for 2 s. Sockets are stand-ins that open when
// the test says, on a clock the test moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PUMP_HOLD_MS, Streams } from '../../../src/web/js/streams.js';

class FakeSocket {
  constructor(url, made) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    made.push(this);
  }

  send() { this.bufferedAmount += 1; }

  close() { this.readyState = 3; }
}

function fixture(target) {
  const made = [];
  const clock = { now: 1000 };
  const timers = new Set();
  const streams = new Streams({
    WebSocket: () => class extends FakeSocket { constructor(url) { super(url, made); } },
    now: () => clock.now,
    setInterval: () => { const t = {}; timers.add(t); return t; },
    clearInterval: (t) => timers.delete(t),
    setTimeout: () => {},
    test: () => ({ running: true, stopping: false, sessionID: 'fake', targetThreads: target }),
    dir: () => 'both',
    url: (index, dir) => `ws://host/api/test/stream?thread=${index}&dir=${dir}`,
    changed: () => {},
  });
  const open = (i) => { made[i].readyState = 1; made[i].onopen(); };
  const pumps = () => Array.from({ length: target }, (_, i) => streams.pumping(i));
  return { streams, made, clock, timers, open, pumps };
}

test('one pump runs until every stream is open or openings stop for 2 s', () => {
  const f = fixture(4);
  f.streams.ensure();
  assert.equal(f.made.length, 4);
  const seen = [];
  for (const i of [1, 0, 2, 3]) {
    f.open(i);
    seen.push(f.pumps());
  }
  assert.deepEqual(seen, [
    [false, true, false, false],
    [false, true, false, false],
    [false, true, false, false],
    [true, true, true, true],
  ]);

  // A stream that never opens holds the others back for 2 s only.
  f.streams.close();
  assert.equal(f.timers.size, 0, 'closing stops every pump');
  f.made.length = 0;
  f.streams.ensure();
  f.open(0);
  f.open(1);
  f.open(2);
  f.clock.now += 1500;
  f.streams.release();
  assert.deepEqual(f.pumps(), [true, false, false, false]);
  f.clock.now += PUMP_HOLD_MS - 1500;
  f.streams.release();
  assert.deepEqual(f.pumps(), [true, true, true, false]);
  assert.equal(f.streams.openCount(), 3);
});
