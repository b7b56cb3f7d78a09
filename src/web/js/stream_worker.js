// The inside of a stream worker: a dedicated Worker that owns some of the
// test's WebSockets, so that receiving the host's 4 MiB messages and pumping
// upload data run off the page's event loop. The page decides everything
// (which stream opens, when its pump starts, when it closes) through
// messages, and hears back when a socket opens, fails or closes:
//
//   page -> worker  { op: 'open', id, url }   create the WebSocket
//                   { op: 'pump', id }        start its upload pump
//                   { op: 'close', id }       close it
//   worker -> page  { op: 'open', id }, { op: 'error', id },
//                   { op: 'close', id, received, sent }
//
// Ids are the page's; a socket's 'close' is its last message, with the bytes
// it received and handed to the socket to send. The pump is the
// page's own (a zero-period interval that keeps the socket's send queue at
// 4 MiB with at most four 256 KiB messages a tick); received messages are
// counted, the count told to the host (countReceived), and discarded.

import { countReceived, topUp } from './streams.js';

// `scope` gives `WebSocket` (the class), `postMessage`, `setInterval` and
// `clearInterval`; `handle(msg)` takes the page's messages.
export class StreamHost {
  constructor(scope) {
    this.scope = scope;
    this.sockets = new Map();  // id -> { socket, sender, received, sent }
    this.chunk = new Uint8Array(256 * 1024);  // shared by every stream; never written
  }

  pump(rec) {
    rec.sent += topUp(rec.socket, this.chunk);
  }

  stopSender(rec) {
    if (rec.sender !== null) {
      this.scope.clearInterval(rec.sender);
      rec.sender = null;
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
      const rec = { socket, sender: null, received: 0, sent: 0 };
      this.sockets.set(id, rec);
      socket.onopen = () => this.scope.postMessage({ op: 'open', id });
      socket.onmessage = (event) => {
        rec.received = countReceived(socket, event, rec.received);
      };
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
      if (rec.sender === null) rec.sender = this.scope.setInterval(() => this.pump(rec), 0);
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
