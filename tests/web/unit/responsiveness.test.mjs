// The probing's rules on a fixed clock, its probes answered by the test: idle
// probes sent within a second of a run's end, or overlapped by a run, leave
// the idle baseline alone; a run's probe answered after its end still counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Responsiveness } from '../../../src/web/js/responsiveness.js';

// Probes that answer when the test says so.
class HeldProbes extends Responsiveness {
  constructor(env) {
    super(env);
    this.held = [];
  }

  probe() {
    return new Promise((resolve) => this.held.push(resolve));
  }

  // Answers the oldest probe in flight, or all of them.
  answer(p) {
    this.held.shift()(p);
  }

  answerAll(p) {
    for (const resolve of this.held.splice(0)) resolve(p);
  }
}

function setUp() {
  const page = { t: 0, loading: false, published: [] };
  const r = new HeldProbes({
    now: () => page.t,
    loading: () => page.loading,
    session: () => 's1',
    changed: (figures, live) => page.published.push({ figures, live }),
  });
  // One tick every 100 ms of the clock: an idle probe every fifth.
  const ticks = (n) => {
    for (let i = 0; i < n; i++) {
      page.t += 100;
      r.tick();
    }
  };
  return { page, r, ticks };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('idle probes near a run leave the baseline alone; a run\'s late probe counts', async () => {
  const { page, r, ticks } = setUp();
  ticks(5);
  assert.equal(r.held.length, 1, 'one idle probe per 500 ms');
  // A run begins before that idle probe answers: it is dropped.
  page.loading = true;
  ticks(1);
  r.answer({ tcp: 1, http: 1 });
  await settle();
  assert.deepEqual(r.idle, []);
  ticks(3);
  assert.equal(r.held.length, 4, 'a loaded probe every 100 ms');

  // The run ends at t = 1000 with its probes in flight; they count once answered.
  page.loading = false;
  ticks(1);
  assert.equal(r.runEndedAt, 1000);
  assert.equal(r.held.length, 5, 'an idle probe at the end');
  r.answerAll({ tcp: 40, http: 60 });
  await settle();
  ticks(5);
  const last = page.published.at(-1);
  assert.deepEqual([last.live, last.figures.samples.foreign, last.figures.loaded_ms.median], [false, 4, 50]);
  assert.deepEqual(r.published, last.figures);

  // Idle probes sent less than 1 s after the end (t = 1000, 1500) were
  // dropped; the one sent at t = 2000 is kept.
  assert.deepEqual([page.t, r.held.length, r.idle], [1500, 1, []]);
  r.answer({ tcp: 2, http: 2 });
  await settle();
  ticks(5);
  r.answer({ tcp: 3, http: 3 });
  await settle();
  assert.deepEqual(r.idle, [{ tcp: 3, http: 3 }]);
  assert.deepEqual(r.published, last.figures, 'the idle baseline leaves the run\'s figures as they were');
});
