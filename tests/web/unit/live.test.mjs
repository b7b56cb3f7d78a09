// The live session's results against a stand-in host whose series answers
// the test releases: answers that come back out of order, a session that
// changes under a read, the result kept once when a session seen running
// stops, and never for one only seen stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LiveResults } from '../../../src/web/js/live.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

function setUp() {
  const calls = { reads: [], finished: [], again: [], changed: 0 };
  const live = new LiveResults({
    fetchSeries: (id) => new Promise((resolve) => calls.reads.push({ id, resolve })),
    version: '1.2.3',
    dir: () => 'dl',
    host: () => ({ cpu_total: '5.0%' }),
    ping: () => null,
    figures: () => ({ rpm: 900, band: 'Fair' }),
    finished: (r) => calls.finished.push(r),
    stoppedAgain: (r) => calls.again.push(r),
    changed: () => { calls.changed++; },
  });
  return { live, calls };
}

const snap = (id, state, seconds) => ({
  id, state, threads: 1, started_at: '2026-01-01T00:00:00Z', elapsed_seconds: seconds, download_bytes: seconds * 1e6,
});
const seriesOf = (n) => ({ interval_seconds: 1, download_bytes: Array(n).fill(1e6), upload_bytes: Array(n).fill(0) });

test('a series read sent earlier never replaces a later one, nor lands in another session', async () => {
  const { live, calls } = setUp();
  live.onSnapshot(snap('a', 'running', 1));   // the first read
  calls.reads[0].resolve(seriesOf(1));
  await settle();
  live.refreshSeries();                        // busy: one read at a time
  assert.equal(calls.reads.length, 2);
  live.loadSeries('a');                        // an export's read, sent later
  calls.reads[2].resolve(seriesOf(3));
  calls.reads[1].resolve(seriesOf(2));
  await settle();
  assert.equal(live.current().series.download_bytes.length, 3);

  live.tick();
  live.onSnapshot(snap('b', 'running', 1));    // another session before the answer
  assert.deepEqual(calls.reads.slice(3).map((r) => r.id), ['a', 'b']);
  calls.reads[3].resolve(seriesOf(9));
  await settle();
  assert.equal(live.current().session.id, 'b');
  assert.equal(live.current().series.download_bytes.length, 0);
});

test('a session seen running is kept once when it stops; one only seen stopped never is', async () => {
  const { live, calls } = setUp();
  live.onSnapshot(snap('a', 'stopped', 4));
  calls.reads[0].resolve(seriesOf(4));
  await settle();
  live.onSnapshot(snap('a', 'stopped', 4));
  assert.deepEqual([calls.finished.length, calls.again.length], [0, 0], 'joined after the stop');

  live.onSnapshot(snap('c', 'running', 1));
  live.onSnapshot(snap('c', 'stopped', 2));
  live.onSnapshot(snap('c', 'stopped', 2));    // while the final read is out
  const finals = calls.reads.filter((r) => r.id === 'c');
  for (const r of finals) r.resolve(seriesOf(2));
  await settle();
  assert.equal(finals.length, 2, 'the first read and one final read');
  assert.equal(calls.finished.length, 1);
  const [kept] = calls.finished;
  assert.deepEqual([kept.session.id, kept.session.state, kept.session.directions, kept.version],
    ['c', 'stopped', 'dl', '1.2.3']);
  assert.deepEqual([kept.series.download_bytes.length, kept.responsiveness, kept.host],
    [2, { rpm: 900, band: 'Fair' }, { cpu_total: '5.0%' }]);

  // Later snapshots of the stopped session let the kept result follow.
  live.onSnapshot(snap('c', 'stopped', 2));
  assert.deepEqual([calls.finished.length, calls.again], [1, [kept]]);
});
