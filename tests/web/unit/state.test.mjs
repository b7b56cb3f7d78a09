// The test's transitions: which status answers the page drops, when it joins
// a session, ends a stopped one or keeps the figures of one the host lost,
// and which events of a snapshot the timeline has not shown yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as t from '../../../src/web/js/state.js';

// A page that started session "a" of 2 threads and has sent `sent` polls since.
function runningPage(sent = 0) {
  let s = t.started(t.initialState(), { id: 'a', threads: 2 });
  for (let i = 0; i < sent; i++) s = t.pollSent(s).state;
  return s;
}

const steps = (r) => ['drop', 'lost', 'render', 'adopt', 'ensure', 'end'].filter((k) => r[k]);

test('status answers move the test as the host describes it', () => {
  const live = { state: 'running', id: 'a', threads: 2 };
  const idle = { state: 'idle' };
  // [page, sequence number of the answer, answer, steps, members of the next state]
  const CASES = [
    ['its own session running', runningPage(1), 1, live, ['render', 'ensure'], { running: true, pollFloor: 1 }],
    ['interrupted counts as live', runningPage(1), 1, { ...live, state: 'interrupted' }, ['render', 'ensure'], { running: true }],
    ['an answer older than the start', runningPage(1), 0, idle, ['drop'], { running: true, pollFloor: 1 }],
    ['idle, to a poll sent before the page knew its session', { ...runningPage(1), sessionPollFloor: 5 }, 2, idle,
      ['drop'], { running: true, pollFloor: 2 }],
    ['idle: the host lost the test', runningPage(1), 1, idle, ['lost'], { running: false, keptFor: 'idle ' }],
    ['another session stopped: lost too', runningPage(1), 1, { state: 'stopped', id: 'b' }, ['lost'], { running: false }],
    ['its own session stopped', runningPage(1), 1, { state: 'stopped', id: 'a' }, ['render', 'end'], { running: false }],
    ['a stopping page renders the stopped session', { ...runningPage(1), stopping: true }, 1, idle, ['render'], { running: true }],
    ['an idle page joins a running session', t.initialState(), 0, { state: 'running', id: 'b', threads: 3 },
      ['render', 'adopt', 'ensure'], { running: true, sessionID: 'b', targetThreads: 3, sessionPollFloor: 1 }],
    ['a page running another session joins the host\'s', runningPage(1), 1, { state: 'running', id: 'b', threads: 1 },
      ['render', 'adopt', 'ensure'], { sessionID: 'b', targetThreads: 1, sessionPollFloor: 2 }],
    ['figures kept while the host says the same', { ...t.initialState(), keptFor: 'idle ' }, 0, idle, ['drop'], { keptFor: 'idle ' }],
    ['figures kept until the host says otherwise', { ...t.initialState(), keptFor: 'idle ' }, 0, { state: 'stopped', id: 'c' },
      ['render', 'end'], { keptFor: null }],
  ];
  for (const [name, page, seq, snap, want, members] of CASES) {
    const r = t.statusAnswered(page, seq, snap);
    assert.deepEqual(steps(r), want, name);
    for (const [k, v] of Object.entries(members)) assert.deepEqual(r.state[k], v, `${name}: ${k}`);
  }
});

test('failed polls, starts and stops', () => {
  const page = runningPage(2);
  assert.deepEqual(t.statusFailed(page, 2), { state: { ...page, pollFloor: 2 }, unreachable: true });
  assert.equal(t.statusFailed({ ...page, stopping: true }, 2).unreachable, false);
  assert.equal(t.statusFailed({ ...page, pollFloor: 3 }, 2).state.pollFloor, 3);

  // Answers to polls sent before a stop ended are dropped.
  const stopped = t.stopEnded(t.stopBegun(page));
  assert.equal(t.loading(t.stopBegun(page)), false);
  assert.deepEqual([stopped.running, stopped.stopping, stopped.pollFloor], [false, false, 3]);
  assert.deepEqual(steps(t.statusAnswered(stopped, 2, { state: 'running', id: 'a', threads: 2 })), ['drop']);

  const started = t.started({ ...t.initialState(), keptFor: 'idle ', lastEventCount: 9, pollsSent: 4 }, { id: 'z', threads: 8 });
  assert.deepEqual([started.keptFor, started.lastEventCount, started.pollFloor, started.sessionPollFloor], [null, 0, 5, 5]);
  assert.equal(t.loading(started), true);
});

test('the thread count typed in stays within the limit', () => {
  for (const [text, want] of [['3', 3], ['0', 1], ['-4', 1], ['65', 64], ['64', 64], ['x', 4], ['', 4], ['7.9', 7]]) {
    assert.equal(t.parseThreads(text, 64), want, text);
  }
  assert.equal(t.parseThreads('65', 100), 65);
});

test('the timeline shows each event once, past the events the host dropped', () => {
  const ev = (n) => Array.from({ length: n }, (_, i) => ({ i }));
  const HEAD = 4;
  // [events seen, snapshot's events and dropped count, indexes shown, events seen after]
  const CASES = [
    [0, ev(3), 0, [0, 1, 2], 3],
    [3, ev(5), 0, [3, 4], 5],
    // The host dropped 2 between the head and the latest (events 4 and 5 of
    // the session): entries 4.. are events 6.. of the session, all new.
    [5, ev(8), 2, [4, 5, 6, 7], 10],
    [10, ev(8), 2, [], 10],
    [10, ev(8), 4, [6, 7], 12],
    [3, ev(8), 2, [3, 4, 5, 6, 7], 10],
  ];
  for (const [seen, events, dropped, shown, after] of CASES) {
    const r = t.timelineNews({ lastEventCount: seen }, { events, events_dropped: dropped }, HEAD);
    assert.deepEqual([r.events.map((e) => e.i), r.state.lastEventCount], [shown, after], JSON.stringify([seen, dropped]));
  }
  assert.deepEqual(t.timelineNews({ lastEventCount: 0 }, { events: 'x' }, HEAD).events, []);
});
