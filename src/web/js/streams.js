// The test's WebSocket streams: one per thread index, kept open while the
// page runs a test, each pushing upload data unless it only downloads.
//
// Everything runs on the page's single event loop. A record sits in the map
// from the moment its socket is created, so no path ever opens two streams
// for one thread index.

const UPLOAD_HIGH_WATER = 4 * 1024 * 1024;  // bytes queued on a socket before its pump waits
const UPLOAD_BURST = 4;                      // messages per pump tick at most
const RECONNECT_DELAY_MS = 500;
// Chromium opens the WebSockets of one host one at a time, and while open
// streams push upload data the openings queued behind them can stall for tens
// of seconds. So while streams are still opening only one upload pump runs
// (the host keeps seeing data), and the others start once every stream of the
// target is open, or once no stream has opened for this long (one that cannot
// open must not hold back the others).
export const PUMP_HOLD_MS = 2000;

const OPEN = 1;  // WebSocket.OPEN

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
    if (rec.sender !== null) {
      this.env.clearInterval(rec.sender);
      rec.sender = null;
    }
  }

  // One pump step: top the socket's send queue up to the high-water mark.
  pump(socket) {
    if (socket.readyState !== OPEN || socket.bufferedAmount > UPLOAD_HIGH_WATER) return;
    for (let i = 0; i < UPLOAD_BURST; i++) {
      socket.send(this.chunk);
      if (socket.bufferedAmount > UPLOAD_HIGH_WATER) return;
    }
  }

  // Starts the upload pumps of open upload streams: all of them, or while
  // streams are still opening (PUMP_HOLD_MS) one at most.
  release() {
    const held = this.openCount() < this.env.test().targetThreads && this.env.now() - this.lastOpenAt < PUMP_HOLD_MS;
    let pumping = 0;
    for (const rec of this.records.values()) {
      if (rec.sender !== null) pumping++;
    }
    for (const rec of this.records.values()) {
      if (held && pumping > 0) return;
      if (rec.dir !== 'dl' && rec.sender === null && rec.socket.readyState === OPEN) {
        rec.sender = this.env.setInterval(() => this.pump(rec.socket), 0);
        pumping++;
      }
    }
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
    const rec = { socket, sender: null, dir };
    this.records.set(index, rec);

    socket.onopen = () => {
      this.lastOpenAt = this.env.now();
      this.env.changed();
      this.release();
    };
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
