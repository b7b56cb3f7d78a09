// An independent WebSocket client (npm "ws") on streams that ask for a
// download window: one counts what it receives, as the console does, and
// uploads beside it; the other never counts. The host must send the silent
// one the window and no more, keep the counting one flowing, and count both
// directions to the byte.
//
// Usage: node window_peer.mjs http://127.0.0.1:PORT
// Exit status 0 when every check holds; otherwise the failures are printed.
import WebSocket from 'ws';
import { sleep, startPeer } from './peer.mjs';

const { base, check, api, finish } = startPeer('window_peer.mjs', 40000);
const MESSAGE = 4194304;
const WINDOW = 3 * MESSAGE;

function openStream(id, dir, counts) {
  const url = base.replace(/^http/, 'ws') + `/api/test/stream?id=${id}&dir=${dir}&window=${WINDOW}`;
  const ws = new WebSocket(url);
  const s = { ws, received: 0, badMessages: 0, sent: 0, pongs: 0, closeCode: null };
  s.opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  s.closed = new Promise((resolve) => ws.once('close', (code) => { s.closeCode = code; resolve(code); }));
  ws.on('message', (data, isBinary) => {
    if (!isBinary || data.length !== MESSAGE) {
      s.badMessages++;
      return;
    }
    s.received += data.length;
    if (counts && ws.readyState === WebSocket.OPEN) ws.send(String(s.received));
  });
  ws.on('pong', () => s.pongs++);
  ws.on('error', () => {});
  return s;
}

await finish(async () => {
  const { id } = await api('POST', '/api/test/start', JSON.stringify({ threads: 2 }));
  const counting = openStream(id, 'both', true);
  const silent = openStream(id, 'dl', false);
  await Promise.all([counting.opened, silent.opened]);
  for (let i = 0; i < 5; i++) {
    const n = 65536 * (i + 1) + i;
    counting.ws.send(Buffer.alloc(n, 0x5a), { binary: true });
    counting.sent += n;
  }
  silent.ws.ping('a windowed stream reads');
  await sleep(1500);
  check(silent.received === WINDOW, `silent stream got ${silent.received}, window ${WINDOW}`);
  check(silent.pongs === 1, 'no pong on the windowed download stream');
  check(counting.received > 2 * WINDOW, `counting stream got only ${counting.received}`);

  for (const s of [counting, silent]) s.ws.close(1000, 'done');
  await Promise.all([counting.closed, silent.closed]);
  for (const s of [counting, silent]) check(s.closeCode === 1000, `close answered with ${s.closeCode}`);
  let snap;
  for (let i = 0; i < 100; i++) {
    snap = await api('GET', '/api/test/status');
    if (snap.active_streams === 0) break;
    await sleep(20);
  }
  const received = counting.received + silent.received;
  check(snap.download_bytes === received, `download: server ${snap.download_bytes}, client got ${received}`);
  check(snap.upload_bytes === counting.sent, `upload: server ${snap.upload_bytes}, client sent ${counting.sent}`);
  check(counting.badMessages + silent.badMessages === 0, 'a download message was not 4 MiB binary');
  await api('POST', `/api/test/stop?id=${id}`);
  return { counted: counting.received, silent: silent.received };
});
