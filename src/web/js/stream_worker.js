// The inside of a stream worker: a dedicated Worker that owns some of the
// test's WebSockets, so that receiving the host's 4 MiB messages and pumping
// upload data run off the page's event loop. The page decides everything
// (which stream opens, when its pump starts, when it closes) through
// messages, and hears back when a socket opens, fails or closes:
//
//   page -> worker  { op: 'open', id, url }   create the WebSocket
//                   { op: 'pump', id }        start its upload pump
//                   { op: 'flow', id }        tell the host what it received from now on
//                   { op: 'close', id }       close it
//   worker -> page  { op: 'open', id }, { op: 'error', id },
//                   { op: 'push', id, text }  a text message from the host
//                   { op: 'close', id, received, sent }
//
// Ids are the page's; a socket's 'close' is its last message, with the bytes
// it received and handed to the socket to send. Received messages are
// counted, the count told to the host (countReceived), and discarded.
//
// A socket uploads no further than UPLOAD_WINDOW beyond the host's count of
// what it received (a text message of digits; any other text is the host's
// snapshot, handed to the page).
//
// The sockets of a worker share one pump: a zero-period interval whose tick
// tops up one socket, the next in turn whose send queue is below 4 MiB, with
// at most four 256 KiB messages. With one socket a worker it is the page's
// own pump; with more, a worker uploads what one stream's pump would. The
// sockets' send queues do not show Chromium's network thread filling up: at
// 16 streams on loopback with a pump each, 10-15 Gbit/s of upload kept it
// busy and the page's requests waited 5-10 s for it (with the shared pumps,
// 8.4 Gbit/s and 3 ms).

import { UPLOAD_BURST, takeMessage, topUp, uploadRoom } from './streams.js';

// `scope` gives `WebSocket` (the class), `postMessage`, `setInterval` and
// `clearInterval`; `handle(msg)` takes the page's messages.
export class StreamHost {
  constructor(scope) {
    this.scope = scope;
    this.sockets = new Map();  // id -> { socket, pumping, received, sent }
    this.chunk = new Uint8Array(256 * 1024);  // shared by every stream; never written
    this.pumped = [];          // the records that pump, in turn order
    this.turn = 0;             // the index in `pumped` of the next to send
    this.timer = null;         // the shared pump's interval while one pumps
  }

  // One tick: the next pumping socket in turn that takes data gets up to
  // UPLOAD_BURST messages.
  pump() {
    for (let tried = 0; tried < this.pumped.length; tried++) {
      this.turn %= this.pumped.length;
      const rec = this.pumped[this.turn++];
      const sent = topUp(rec.socket, this.chunk, UPLOAD_BURST, uploadRoom(rec.sent, rec.counted));
      rec.sent += sent;
      if (sent > 0) return;
    }
  }

  startSender(rec) {
    if (rec.pumping) return;
    rec.pumping = true;
    this.pumped.push(rec);
    if (this.timer === null) this.timer = this.scope.setInterval(() => this.pump(), 0);
  }

  stopSender(rec) {
    if (!rec.pumping) return;
    rec.pumping = false;
    this.pumped.splice(this.pumped.indexOf(rec), 1);
    if (this.pumped.length === 0 && this.timer !== null) {
      this.scope.clearInterval(this.timer);
      this.timer = null;
    }
  }

  handle(msg) {
    const { op, id } = msg;
    if (op === 'open') {
      if (this.sockets.has(id)) return;
      const Socket = this.scope.WebSocket;
      let socket;
      try {
        socket = new Socket(msg.url);
      } catch (err) {
        this.scope.postMessage({ op: 'close', id });
        return;
      }
      socket.binaryType = 'arraybuffer';
      const rec = { socket, pumping: false, flowing: false, received: 0, sent: 0, counted: 0 };
      this.sockets.set(id, rec);
      socket.onopen = () => this.scope.postMessage({ op: 'open', id });
      socket.onmessage = (event) =>
        takeMessage(rec, socket, event, true, (text) => this.scope.postMessage({ op: 'push', id, text }));
      socket.onerror = () => this.scope.postMessage({ op: 'error', id });
      socket.onclose = () => {
        this.stopSender(rec);
        this.sockets.delete(id);
        this.scope.postMessage({ op: 'close', id, received: rec.received, sent: rec.sent });
      };
      return;
    }
    const rec = this.sockets.get(id);
    if (rec === undefined) return;
    if (op === 'pump') {
      this.startSender(rec);
    } else if (op === 'flow') {
      if (!rec.flowing && rec.received > 0 && rec.socket.readyState === 1) rec.socket.send(String(rec.received));
      rec.flowing = true;
    } else if (op === 'close') {
      this.stopSender(rec);
      rec.socket.close();
    }
  }
}

// Run as a worker: serve the page.
if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  const host = new StreamHost({
    WebSocket: globalThis.WebSocket,
    postMessage: (msg) => globalThis.postMessage(msg),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (t) => globalThis.clearInterval(t),
  });
  globalThis.onmessage = (event) => host.handle(event.data);
}
