// The test's WebSocket streams: one per thread index, kept open while the
// page runs a test, each pushing upload data unless it only downloads.
//
// The page decides everything about the streams on its own event loop. The
// sockets themselves, with their upload pumps and received messages, live in
// dedicated stream workers (./stream_worker.js) where the page can make them:
// a WorkerSocket here stands for one WebSocket of a worker, with the same
// events and states. Where no worker can be made the sockets and pumps run on
// the page. A record sits in the map from the moment its socket is created, so
// no path ever opens two streams for one thread index.

const UPLOAD_HIGH_WATER = 4 * 1024 * 1024;  // bytes queued on a socket before its pump waits
// Upload bytes a stream may have sent beyond what the host says it has
// received (its counts on a stream that asks with counts=1). A socket's send
// queue alone does not hold the pump back everywhere: WebKitGTK hands each
// message to its HTTP library's queue at once, so behind a 1 Gbit/s link the
// upload queued without end and the download counts waiting behind it
// starved the download (47-80 Mbit/s against 956 up).
export const UPLOAD_WINDOW = 8 * 1024 * 1024;
export const UPLOAD_BURST = 4;               // messages per pump tick at most
const RECONNECT_DELAY_MS = 500;
// Download bytes a stream lets the host have on their way to it: the stream
// tells the host, in a text message after every message it receives, how
// many bytes it has received in all, and the host sends no further than
// this ahead of that count. Without it a fast host outruns every engine's
// reader: Firefox buffers all it can read until the page dies, WebKitGTK's
// reader loops until the socket is empty, and in both the page's requests
// and the upload wait behind the download. Three messages keep one in the
// reader, one on the wire and one being sent.
export const DOWNLOAD_WINDOW = 3 * 4 * 1024 * 1024;
// Chromium opens the WebSockets of one host one at a time, and while open
// streams push upload data the openings queued behind them can stall for tens
// of seconds. So while streams are still opening only one upload pump runs
// (the host keeps seeing data), and the others start once every stream of the
// target is open, or once no stream has opened for this long (one that cannot
// open must not hold back the others).
export const PUMP_HOLD_MS = 2000;

const OPEN = 1;  // WebSocket.OPEN
const WORKER_PUMP = 'worker';  // a record's sender when its socket's worker pumps

// `env` gives what the streams use of the page: `WebSocket()` (the class),
// `now()` in ms, `setInterval`, `clearInterval`, `setTimeout`, `test()` (the
// test state: running, stopping, sessionID, targetThreads), `dir()` (the
// directions asked for: 'both', 'dl', 'ul' or '' for none), `url(index, dir)`
// and `changed()`, called whenever a stream opens or closes.
export class Streams {
  constructor(env) {
    this.env = env;
    this.records = new Map();  // thread index -> { socket, sender, dir }
    this.lastOpenAt = 0;       // env.now() of the latest stream opening
    this.chunk = new Uint8Array(256 * 1024);  // shared by every stream; never written
  }

  get size() {
    return this.records.size;
  }

  openCount() {
    let open = 0;
    for (const rec of this.records.values()) {
      if (rec.socket.readyState === OPEN) open++;
    }
    return open;
  }

  // Whether the stream of `index` pumps upload data.
  pumping(index) {
    const rec = this.records.get(index);
    return rec !== undefined && rec.sender !== null;
  }

  stopSender(rec) {
    if (rec.sender === null) return;
    if (rec.sender !== WORKER_PUMP) this.env.clearInterval(rec.sender);
    rec.sender = null;
  }

  // A socket of a worker pumps there (until it closes); others pump here.
  startSender(rec) {
    if (typeof rec.socket.pump === 'function') {
      rec.socket.pump();
      rec.sender = WORKER_PUMP;
    } else {
      rec.sender = this.env.setInterval(() => this.pump(rec), 0);
    }
  }

  // One pump step on the page.
  pump(rec) {
    rec.sent += topUp(rec.socket, this.chunk, UPLOAD_BURST, uploadRoom(rec.sent, rec.counted));
  }

  // A download stream tells the host what it received from now on (in a
  // worker: there), so that the host sends beyond its first window.
  startFlow(rec) {
    rec.flowing = true;
    if (typeof rec.socket.flow === 'function') rec.socket.flow();
    else if (rec.received > 0) rec.socket.send(String(rec.received));
  }

  // Starts the upload pumps of open upload streams and the counts of open
  // download streams: all of them, or while streams are still opening
  // (PUMP_HOLD_MS) one of each at most. Firefox opened 23 of 64 streams in
  // 10 s while the open ones downloaded at full rate, all 64 within a second
  // when they did not; a held download stops at the host's first window.
  release() {
    const held = this.openCount() < this.env.test().targetThreads && this.env.now() - this.lastOpenAt < PUMP_HOLD_MS;
    let pumping = 0;
    let flowing = 0;
    for (const rec of this.records.values()) {
      if (rec.sender !== null) pumping++;
      if (rec.flowing) flowing++;
    }
    for (const rec of this.records.values()) {
      if (rec.socket.readyState !== OPEN) continue;
      if (rec.dir !== 'dl' && rec.sender === null && !(held && pumping > 0)) {
        this.startSender(rec);
        pumping++;
      }
      if (rec.dir !== 'ul' && !rec.flowing && !(held && flowing > 0)) {
        this.startFlow(rec);
        flowing++;
      }
    }
  }

  // Whether the stream of `index` tells the host what it received.
  flowing(index) {
    const rec = this.records.get(index);
    return rec !== undefined && rec.flowing;
  }

  open(index) {
    const test = this.env.test();
    if (!test.running || test.stopping || this.records.has(index)) return;
    // A reopening scheduled for an earlier, larger session may come after a
    // smaller one was adopted: indexes beyond the target stay closed.
    if (index >= test.targetThreads) return;
    const dir = this.env.dir();
    if (!dir) return;

    const Socket = this.env.WebSocket();
    const socket = new Socket(this.env.url(index, dir));
    socket.binaryType = 'arraybuffer';
    const rec = { socket, sender: null, dir, flowing: false, received: 0, sent: 0, counted: 0 };
    this.records.set(index, rec);

    socket.onopen = () => {
      this.lastOpenAt = this.env.now();
      this.env.changed();
      this.release();
    };
    // A text message is the host's snapshot (a stream that asked for it);
    // binary ones are download data.
    socket.onpush = (text) => this.env.pushed(text);
    socket.onmessage = (event) => takeMessage(rec, socket, event, dir !== 'ul', (text) => this.env.pushed(text));
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      this.stopSender(rec);
      if (this.records.get(index) === rec) this.records.delete(index);
      this.env.changed();
      const now = this.env.test();
      if (now.running && !now.stopping) this.env.setTimeout(() => this.open(index), RECONNECT_DELAY_MS);
    };
  }

  // Opens the streams of the session that are missing.
  ensure() {
    const test = this.env.test();
    if (!test.running || test.stopping || !test.sessionID) return;
    for (let i = 0; i < test.targetThreads; i++) {
      if (!this.records.has(i)) this.open(i);
    }
  }

  close() {
    for (const rec of this.records.values()) {
      this.stopSender(rec);
      rec.socket.close();
    }
    this.records.clear();
    this.env.changed();
  }
}

// A received message, on the page or in a stream worker: a binary one adds
// its bytes to `received`, which is told to the host when `tell` (the
// download window's count; a stream that asked for no window has its text
// passed over). Returns the new count.
export function countReceived(socket, event, received, tell = true) {
  const n = event.data && event.data.byteLength;
  if (!n) return received;
  received += n;
  if (tell && socket.readyState === OPEN) socket.send(String(received));
  return received;
}

// A message on a stream's socket, on the page or in a stream worker: a
// binary one is download data, counted into `rec.received` when `download`
// (and the count told to the host while `rec.flowing`); a text of digits is
// the host's count of the upload (`rec.counted`); any other text is the
// host's snapshot, handed to `pushed`.
export function takeMessage(rec, socket, event, download, pushed) {
  if (typeof event.data !== 'string') {
    if (download) rec.received = countReceived(socket, event, rec.received, rec.flowing);
    return;
  }
  const counted = hostCount(event.data);
  if (counted === null) pushed(event.data);
  else rec.counted = Math.max(rec.counted, counted);
}

// The host's count of upload bytes received in a text message, or null
// when the text is something else (a snapshot).
export function hostCount(text) {
  return /^\d{1,20}$/.test(text) ? Number(text) : null;
}

// The room the upload window leaves a stream that has sent `sent` bytes of
// which the host has counted `counted`.
export function uploadRoom(sent, counted) {
  return Math.max(0, UPLOAD_WINDOW - (sent - counted));
}

// One pump step, on the page or in a stream worker: tops the socket's send
// queue up to the high-water mark with `chunk`, at most `burst` messages and
// at most `room` bytes; the bytes handed to the socket.
export function topUp(socket, chunk, burst = UPLOAD_BURST, room = Infinity) {
  if (socket.readyState !== OPEN || socket.bufferedAmount > UPLOAD_HIGH_WATER) return 0;
  burst = Math.min(burst, Math.floor(room / chunk.byteLength));
  let sent = 0;
  for (let i = 0; i < burst; i++) {
    socket.send(chunk);
    sent += chunk.byteLength;
    if (socket.bufferedAmount > UPLOAD_HIGH_WATER) break;
  }
  return sent;
}

// ---- stream workers ----

const CONNECTING = 0;
const CLOSING = 2;
const CLOSED = 3;

// One WebSocket of a stream worker as the page sees it: the WebSocket's
// states and its open, error and close events, in the same order, and
// `close()`; `pump()` starts its upload pump in the worker.
export class WorkerSocket {
  constructor(pool, url) {
    this.readyState = CONNECTING;
    this.bufferedAmount = 0;  // the worker's pump watches the real one
    this.binaryType = 'arraybuffer';
    this.onopen = null;
    this.onerror = null;
    this.onclose = null;
    this.onpush = null;  // a text message from the host, while open
    this.pool = pool;
    pool.connect(this, url);
  }

  pump() {
    if (this.readyState === OPEN) this.pool.post(this, 'pump');
  }

  flow() {
    if (this.readyState === OPEN) this.pool.post(this, 'flow');
  }

  close() {
    if (this.readyState >= CLOSING) return;
    this.readyState = CLOSING;
    this.pool.post(this, 'close');
  }
}

// The page's stream workers: up to `size`, made by `make()` (which gives a
// Worker or throws) only as streams need them, each socket going to the
// worker that has the fewest. `received` and `sent` add up the bytes of the
// sockets that have closed.
export class StreamWorkers {
  constructor(make, size) {
    this.make = make;
    this.size = size;
    this.workers = [];         // { worker, sockets: Map id -> WorkerSocket, heard }
    this.nextID = 1;
    this.failed = false;       // no worker could be made or loaded: the page runs its own sockets
    this.received = 0;
    this.sent = 0;
    const pool = this;
    this.Socket = class extends WorkerSocket {
      constructor(url) {
        super(pool, url);
      }
    };
  }

  // Whether sockets go to workers; the first call makes the first worker.
  ready() {
    if (!this.failed && this.workers.length === 0) this.grow();
    return !this.failed;
  }

  grow() {
    let worker;
    try {
      worker = this.make();
    } catch (err) {
      if (this.workers.length === 0) this.failed = true;
      return null;
    }
    const entry = { worker, sockets: new Map(), heard: false };
    worker.onmessage = (event) => this.heard(entry, event.data);
    worker.onerror = () => this.lost(entry);
    this.workers.push(entry);
    return entry;
  }

  connect(socket, url) {
    let entry = null;
    for (const e of this.workers) {
      if (entry === null || e.sockets.size < entry.sockets.size) entry = e;
    }
    if (entry === null || (entry.sockets.size > 0 && this.workers.length < this.size)) entry = this.grow() || entry;
    if (entry === null) {
      // Not even one worker: the socket closes as a refused WebSocket would,
      // once its handlers are set.
      socket.readyState = CLOSED;
      queueMicrotask(() => { if (socket.onclose) socket.onclose(); });
      return;
    }
    socket.id = this.nextID++;
    socket.entry = entry;
    entry.sockets.set(socket.id, socket);
    entry.worker.postMessage({ op: 'open', id: socket.id, url });
  }

  post(socket, op) {
    if (socket.entry && socket.entry.sockets.get(socket.id) === socket) socket.entry.worker.postMessage({ op, id: socket.id });
  }

  heard(entry, msg) {
    entry.heard = true;
    const socket = entry.sockets.get(msg.id);
    if (socket === undefined) return;
    if (msg.op === 'open') {
      if (socket.readyState !== CONNECTING) return;  // closed by the page meanwhile
      socket.readyState = OPEN;
      if (socket.onopen) socket.onopen();
    } else if (msg.op === 'push') {
      if (socket.readyState === OPEN && socket.onpush) socket.onpush(msg.text);
    } else if (msg.op === 'error') {
      if (socket.onerror) socket.onerror();
    } else if (msg.op === 'close') {
      this.received += msg.received || 0;
      this.sent += msg.sent || 0;
      this.closed(entry, socket);
    }
  }

  closed(entry, socket) {
    entry.sockets.delete(socket.id);
    socket.readyState = CLOSED;
    if (socket.onclose) socket.onclose();
  }

  // A worker that failed (its script did not load, or it broke): its sockets
  // close, and if no worker has ever answered, the page runs its own.
  lost(entry) {
    const at = this.workers.indexOf(entry);
    if (at < 0) return;
    this.workers.splice(at, 1);
    try { entry.worker.terminate(); } catch (err) { /* already gone */ }
    if (!entry.heard && !this.workers.some((e) => e.heard)) this.failed = true;
    for (const socket of [...entry.sockets.values()]) this.closed(entry, socket);
  }
}
