// An independent WebSocket client (npm "ws") against the stream path of a
// running server: download, upload and full duplex on several streams, with
// ping and close; the byte counts must agree with the server's snapshot.
//
// Usage: node ws_peer.mjs http://127.0.0.1:PORT
// Exit status 0 when every check holds; otherwise the failures are printed.
import WebSocket from 'ws';
import { sleep, startPeer, until } from './peer.mjs';

const { base, check, api, finish } = startPeer('ws_peer.mjs', 60000);
const MESSAGE = 4194304;

// One stream: counts what arrives, sends what it is told, records how it ended.
function openStream(id, dir, thread) {
  const url = base.replace(/^http/, 'ws') + `/api/test/stream?id=${id}&dir=${dir}&thread=${thread}&r=${Math.random()}`;
  const ws = new WebSocket(url);  // offers permessage-deflate; the server must not take it
  const s = { ws, dir, messages: 0, badMessages: 0, sent: 0, pongs: [], closeCode: null };
  s.opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  s.closed = new Promise((resolve) => ws.once('close', (code) => { s.closeCode = code; resolve(code); }));
  ws.on('message', (data, isBinary) => {
    if (isBinary && data.length === MESSAGE) s.messages++;
    else s.badMessages++;
  });
  ws.on('pong', (data) => s.pongs.push(data.toString()));
  ws.on('error', () => {});
  return s;
}

// Sends binary messages of the given sizes (and one text message, not counted).
function upload(s, sizes) {
  s.ws.send('text is read past', { binary: false });
  for (const n of sizes) {
    s.ws.send(Buffer.alloc(n, 0x5a), { binary: true });
    s.sent += n;
  }
}

async function fullDuplexSession() {
  const { id } = await api('POST', '/api/test/start', JSON.stringify({ threads: 4 }));
  const streams = [openStream(id, 'ul', 0), openStream(id, 'ul', 1), openStream(id, 'both', 2),
                   openStream(id, 'both', 3)];
  await Promise.all(streams.map((s) => s.opened));
  check(streams.every((s) => s.ws.extensions === ''), 'an extension was negotiated');

  const sizes = [1 << 20, 262144, 262145, 300000, 5, 0, 3 * (1 << 20) + 7];
  for (let round = 0; round < 3; round++) {
    for (const s of streams) upload(s, sizes);
    for (const s of streams) s.ws.ping(Buffer.from(`hello ${round}`));
    await sleep(300);
  }
  check(await until(() => streams.every((s) => s.pongs.length === 3), 5000), 'pongs missing');
  for (const s of streams)
    check(JSON.stringify(s.pongs) === JSON.stringify(['hello 0', 'hello 1', 'hello 2']),
          `pong payloads ${JSON.stringify(s.pongs)}`);
  check(streams.filter((s) => s.dir === 'both').every((s) => s.messages > 0), 'no download on a both stream');

  for (const s of streams) s.ws.close(1000, 'done');
  await Promise.all(streams.map((s) => s.closed));
  for (const s of streams) check(s.closeCode === 1000, `close answered with ${s.closeCode}`);

  // Every stream has ended; the counts are final.
  let snap;
  for (let i = 0; i < 100; i++) {
    snap = await api('GET', '/api/test/status');
    if (snap.active_streams === 0) break;
    await sleep(20);
  }
  const sent = streams.reduce((a, s) => a + s.sent, 0);
  const received = streams.reduce((a, s) => a + s.messages * MESSAGE, 0);
  check(snap.upload_bytes === sent, `upload: server ${snap.upload_bytes}, client sent ${sent}`);
  check(snap.download_bytes === received, `download: server ${snap.download_bytes}, client got ${received}`);
  check(streams.every((s) => s.badMessages === 0), 'a download message was not 4 MiB binary');
  check(snap.active_streams === 0, `active_streams ${snap.active_streams}`);
  await api('POST', `/api/test/stop?id=${id}`);
  return { sent, received };
}

async function downloadOnlySession() {
  const { id } = await api('POST', '/api/test/start', JSON.stringify({ threads: 2 }));
  const streams = [openStream(id, 'dl', 0), openStream(id, 'dl', 1)];
  await Promise.all(streams.map((s) => s.opened));
  for (const s of streams) s.ws.ping(Buffer.from('nobody reads'));
  await sleep(1000);
  const stopped = await api('POST', `/api/test/stop?id=${id}`);
  await Promise.all(streams.map((s) => s.closed));
  const received = streams.reduce((a, s) => a + s.messages * MESSAGE, 0);
  // Download is counted as the client's kernel acknowledges it, up to the
  // stop. The message under way at the stop still arrives whole: per stream
  // the client gets at most what was unacknowledged at the stop (a send
  // buffer, at most one more message here) and the rest of that message.
  check(received >= stopped.download_bytes && received <= stopped.download_bytes + streams.length * 2 * MESSAGE,
        `download only: server ${stopped.download_bytes}, client got ${received}`);
  check(stopped.download_bytes > 0, 'download only: nothing counted');
  for (const s of streams) {
    check(s.closeCode === 1006, `download only: closed with ${s.closeCode}, not without close frame`);
    check(s.pongs.length === 0, 'download only: a ping was answered');
    check(s.badMessages === 0, 'download only: a message was not 4 MiB binary');
  }
  return { received, counted: stopped.download_bytes };
}

await finish(async () => ({ duplex: await fullDuplexSession(), dlOnly: await downloadOnlySession() }));
