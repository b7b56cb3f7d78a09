// The upload pumps of the test's streams: while streams are still opening
// only one pumps, and the others start once every stream of the target is
// open or no stream has opened for 2 s. Sockets are stand-ins that open when
// the test says, on a clock the test moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DOWNLOAD_WINDOW, PUMP_HOLD_MS, StreamWorkers, Streams, UPLOAD_WINDOW, hostCount, uploadRoom } from '../../../src/web/js/streams.js';
import { streamURL } from '../../../src/web/js/api.js';
import { StreamHost } from '../../../src/web/js/stream_worker.js';

class FakeSocket {
  constructor(url, made) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.texts = [];  // text messages sent: the received counts
    made.push(this);
  }

  send(data) {
    if (typeof data === 'string') this.texts.push(data);
    else this.bufferedAmount += 1;
  }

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
  const flows = () => Array.from({ length: target }, (_, i) => streams.flowing(i));
  return { streams, made, clock, timers, open, pumps, flows };
}

test('one pump and one download count run until every stream is open or openings stop for 2 s', () => {
  const f = fixture(4);
  f.streams.ensure();
  assert.equal(f.made.length, 4);
  const seen = [];
  const seenFlows = [];
  for (const i of [1, 0, 2, 3]) {
    f.open(i);
    seen.push(f.pumps());
    seenFlows.push(f.flows());
  }
  assert.deepEqual(seenFlows, seen, 'downloads tell the host what they received on the same terms');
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

// ---- the same streams in stream workers ----
// A fake Worker runs a StreamHost of its own over stand-in sockets; messages
// each way wait in one queue until the test delivers them, as the event loops
// of a page and its workers would.

class FakeWorker {
  constructor(world) {
    this.world = world;
    this.sockets = [];  // the stand-in WebSockets made inside this worker
    this.timers = new Set();
    this.terminated = false;
    this.host = new StreamHost({
      WebSocket: class extends FakeSocket { constructor(url) { super(url, world.inWorkers); } },
      postMessage: (msg) => world.queue.push(() => this.onmessage({ data: structuredClone(msg) })),
      setInterval: (fn) => { const t = { fn }; this.timers.add(t); return t; },
      clearInterval: (t) => this.timers.delete(t),
    });
    world.workers.push(this);
  }

  postMessage(msg) { this.world.queue.push(() => this.host.handle(structuredClone(msg))); }

  terminate() { this.terminated = true; }
}

function workerFixture(target, size, { make } = {}) {
  const world = { queue: [], workers: [], inWorkers: [], onPage: [] };
  const state = { running: true, stopping: false, sessionID: 'fake', targetThreads: target };
  const reopen = [];
  const pushed = [];  // the host's text messages, as the page heard them
  const pool = new StreamWorkers(make || (() => new FakeWorker(world)), size);
  const streams = new Streams({
    WebSocket: () => (pool.ready() ? pool.Socket : class extends FakeSocket { constructor(url) { super(url, world.onPage); } }),
    now: () => 0,
    setInterval: () => ({}),
    clearInterval: () => {},
    setTimeout: (fn) => reopen.push(fn),
    test: () => state,
    dir: () => 'both',
    url: (index, dir) => `ws://host/api/test/stream?thread=${index}&dir=${dir}`,
    changed: () => {},
    pushed: (text) => pushed.push(text),
  });
  const deliver = () => {
    while (world.queue.length) world.queue.shift()();
  };
  // Opens the worker socket of the stream of `index`, as the network would.
  const open = (index) => {
    const s = world.inWorkers.find((w) => w.url.includes(`thread=${index}&`) && w.readyState === 0);
    s.readyState = 1;
    s.onopen();
    deliver();
  };
  const tick = () => { for (const w of world.workers) for (const t of w.timers) t.fn(); };
  return { world, state, pool, streams, deliver, open, tick, reopen, pushed };
}

test('streams in workers: spread over the workers, held pumps, counter, close', () => {
  const f = workerFixture(4, 2);
  f.streams.ensure();
  f.deliver();
  assert.equal(f.world.workers.length, 2, 'no more workers than asked for');
  assert.deepEqual(f.world.workers.map((w) => w.host.sockets.size), [2, 2]);
  assert.equal(f.world.onPage.length, 0);
  assert.equal(f.streams.openCount(), 0, 'a worker socket counts as open once its worker says so');

  // One pump while streams open, wherever they live; all once all are open.
  f.open(2);
  f.open(0);
  f.open(1);
  assert.equal(f.streams.openCount(), 3);
  f.tick();
  assert.deepEqual(f.world.inWorkers.map((s) => s.bufferedAmount), [0, 0, 4, 0], 'only the first stream open pumps');
  // A worker's sockets share its pump: each tick one of them, in turn, takes
  // the tick's messages.
  f.open(3);
  f.deliver();
  f.tick();
  assert.deepEqual(f.world.inWorkers.map((s) => s.bufferedAmount), [4, 4, 4, 0]);
  f.tick();
  assert.deepEqual(f.world.inWorkers.map((s) => s.bufferedAmount), [4, 4, 8, 4]);
  assert.deepEqual(f.world.workers.map((w) => w.timers.size), [1, 1], 'one pump a worker');

  // A socket the network closes: the page hears it, counts it out and reopens it.
  const lost = f.world.inWorkers[1];
  lost.close();
  lost.onclose();
  lost.closedSeen = true;
  f.deliver();
  assert.equal(f.streams.openCount(), 3);
  assert.equal(f.reopen.length, 1);
  f.reopen.shift()();
  f.deliver();
  assert.equal(f.world.inWorkers.length, 5, 'the stream of index 1 reopened');

  // Stopping closes every worker socket and stops its pump; the close events
  // that come back open nothing, and carry the bytes each socket moved.
  f.state.stopping = true;
  f.streams.close();
  f.deliver();
  for (const s of f.world.inWorkers) {
    assert.equal(s.readyState, 3);
    if (s.onclose && !s.closedSeen) { s.closedSeen = true; s.onclose(); }
  }
  f.deliver();
  assert.deepEqual(f.world.workers.map((w) => [w.host.sockets.size, w.timers.size]), [[0, 0], [0, 0]]);
  assert.equal(f.streams.size, 0);
  assert.equal(f.reopen.length, 0);
  assert.equal(f.pool.sent, (4 + 4 + 8 + 4) * 256 * 1024, 'bytes handed to the sockets, reported as they close');
});

test('without workers the page runs its own sockets', () => {
  // The constructor throws (no Worker, or no module workers).
  const none = workerFixture(2, 4, { make: () => { throw new TypeError('no workers'); } });
  none.streams.ensure();
  assert.equal(none.world.onPage.length, 2);

  // The worker's script never loads: its sockets close, the page reopens them itself.
  const f = workerFixture(2, 1);
  f.streams.ensure();
  f.world.workers[0].onerror(new Event('error'));
  assert.equal(f.world.workers[0].terminated, true);
  assert.equal(f.streams.size, 0);
  assert.equal(f.reopen.length, 2);
  for (const fn of f.reopen.splice(0)) fn();
  assert.equal(f.world.onPage.length, 2);
  assert.equal(f.world.workers.length, 1, 'no worker made again');
});

test('a worker that broke after it worked, with none to take its place, leaves its streams to the page', () => {
  let makeable = true;
  const f = workerFixture(1, 1, { make: () => { if (!makeable) throw new Error('out of threads'); return new FakeWorker(f.world); } });
  f.streams.ensure();
  f.deliver();
  f.open(0);
  assert.equal(f.streams.openCount(), 1);
  makeable = false;
  f.world.workers[0].onerror(new Event('error'));
  assert.equal(f.streams.size, 0, 'its stream closed');
  f.reopen.shift()();
  assert.equal(f.world.onPage.length, 1, 'and reopened on the page');
  assert.equal(f.streams.size, 1);
});

test('binary messages are counted and the count told to the host; text messages reach the page as pushes', () => {
  const messages = [new ArrayBuffer(4), 'a text', new ArrayBuffer(0), new ArrayBuffer(6)];
  const inWorker = workerFixture(1, 1);
  inWorker.streams.ensure();
  inWorker.deliver();
  inWorker.open(0);
  const onPage = workerFixture(1, 1, { make: () => { throw new TypeError('no workers'); } });
  onPage.streams.ensure();
  const pageSocket = onPage.world.onPage[0];
  pageSocket.readyState = 1;
  pageSocket.onopen();
  for (const [socket, f] of [[inWorker.world.inWorkers[0], inWorker], [pageSocket, onPage]]) {
    for (const data of messages) socket.onmessage({ data });
    f.deliver();
    assert.deepEqual(socket.texts, ['4', '10'], 'totals of binary bytes, nothing for text or empty messages');
    assert.deepEqual(f.pushed, ['a text']);
    socket.readyState = 3;
    socket.onmessage({ data: new ArrayBuffer(1) });
    assert.deepEqual(socket.texts, ['4', '10'], 'a closed socket sends nothing');
  }
  // The bytes a worker's socket received, the last one's too, reach the page when it closes.
  inWorker.world.inWorkers[0].onclose();
  inWorker.deliver();
  assert.equal(inWorker.pool.received, 11);
});

test('download streams ask for the window, upload streams for the host\'s counts, the first for pushes', () => {
  globalThis.location = { protocol: 'http:', host: '192.168.1.1:8764' };
  const keys = (dir, push = false) => [...new URL(streamURL('s 1', 3, dir, DOWNLOAD_WINDOW, push)).searchParams.keys()];
  assert.deepEqual(keys('both'), ['id', 'thread', 'dir', 'r', 'window', 'counts']);
  assert.deepEqual(keys('dl'), ['id', 'thread', 'dir', 'r', 'window']);
  assert.deepEqual(keys('ul', true), ['id', 'thread', 'dir', 'r', 'counts', 'push']);
  const q = new URL(streamURL('s 1', 3, 'both', DOWNLOAD_WINDOW)).searchParams;
  assert.equal(q.get('window'), String(DOWNLOAD_WINDOW));
  assert.equal(q.get('id'), 's 1');
  assert.equal(streamURL('s', 0, 'both').split('?')[1].split('&').length, 4, 'the plain address without a window');
});

test('the upload window: the host\'s counts make room, other texts are snapshots', () => {
  assert.equal(hostCount('12345'), 12345);
  for (const text of ['', '{"state":"running"}', '12a', '-1', '1'.repeat(21)]) assert.equal(hostCount(text), null, text);
  assert.equal(uploadRoom(0, 0), UPLOAD_WINDOW);
  assert.equal(uploadRoom(UPLOAD_WINDOW + 5, 5), 0);
  assert.equal(uploadRoom(UPLOAD_WINDOW * 2, 0), 0, 'never below nothing');

  // A worker's socket stops at the window and goes on as the host counts.
  const f = workerFixture(1, 1);
  f.streams.ensure();
  f.deliver();
  f.open(0);
  const socket = f.world.inWorkers[0];
  socket.bufferedAmount = 0;
  socket.send = () => {};  // a socket that empties at once, as WebKitGTK's seems to
  const sentMessages = () => f.world.workers[0].host.sockets.values().next().value.sent / (256 * 1024);
  for (let i = 0; i < 20; i++) f.tick();
  assert.equal(sentMessages(), UPLOAD_WINDOW / (256 * 1024));
  socket.onmessage({ data: String(1024 * 1024) });
  socket.onmessage({ data: '{"state":"running"}' });
  f.deliver();
  for (let i = 0; i < 20; i++) f.tick();
  assert.equal(sentMessages(), UPLOAD_WINDOW / (256 * 1024) + 4);
  assert.deepEqual(f.pushed, ['{"state":"running"}']);
});
