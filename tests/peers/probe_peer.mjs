// An independent WebSocket client (npm "ws") against the echo socket of a
// running server: messages come back whole with their opcode, control
// frames are answered, a message over 1024 bytes ends the socket with 1009,
// and only 8 echo sockets are open at once.
//
// Usage: node probe_peer.mjs http://127.0.0.1:PORT
// Exit status 0 when every check holds; otherwise the failures are printed.
import WebSocket from 'ws';
import { sleep, startPeer, until } from './peer.mjs';

const { base, failures, check } = startPeer('probe_peer.mjs', 60000);
const wsBase = base.replace(/^http/, 'ws');

// Opens an echo socket; resolves with it, or with the refusal's status.
function openEcho() {
  return new Promise((resolve) => {
    const ws = new WebSocket(wsBase + '/api/echo');
    const s = { ws, messages: [], pongs: [], closeCode: null };
    s.closed = new Promise((r) => ws.once('close', (code) => { s.closeCode = code; r(code); }));
    ws.on('message', (data, isBinary) => s.messages.push({ data: Buffer.from(data), isBinary }));
    ws.on('pong', (data) => s.pongs.push(data.toString()));
    ws.once('open', () => resolve(s));
    ws.once('unexpected-response', (req, res) => resolve({ refused: res.statusCode }));
    ws.on('error', () => {});
  });
}

async function echo() {
  const s = await openEcho();
  check(!s.refused, `echo refused: ${s.refused}`);
  if (s.refused) return;
  check(s.ws.extensions === '', 'an extension was negotiated on the echo socket');
  const bin = Buffer.alloc(1024);
  for (let i = 0; i < bin.length; i++) bin[i] = (i * 7) & 0xff;
  s.ws.send('héllo probe');
  s.ws.send(bin);
  s.ws.send(Buffer.alloc(0));
  s.ws.ping(Buffer.from('p1'));
  check(await until(() => s.messages.length === 3 && s.pongs.length === 1, 3000),
        `echo: ${s.messages.length} messages, ${s.pongs.length} pongs`);
  const [m0, m1, m2] = s.messages;
  check(m0 && !m0.isBinary && m0.data.toString() === 'héllo probe', 'text not echoed as text');
  check(m1 && m1.isBinary && m1.data.equals(bin), '1024-byte binary not echoed as binary');
  check(m2 && m2.isBinary && m2.data.length === 0, 'empty binary not echoed');
  check(s.pongs[0] === 'p1', 'ping not answered');

  // Round trips one after another: each answer comes at once.
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t0 = process.hrtime.bigint();
    const got = new Promise((r) => s.ws.once('message', r));
    s.ws.send(`rt ${i}`);
    await Promise.race([got, sleep(1000)]);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((x, y) => x - y);
  check(s.messages.length === 23, `round trips: ${s.messages.length - 3} of 20 answered`);
  console.log(`echo round trip on loopback: median ${times[10].toFixed(3)} ms, max ${times[19].toFixed(3)} ms`);

  s.ws.send(Buffer.alloc(1025));
  const code = await Promise.race([s.closed, sleep(3000).then(() => 'none')]);
  check(code === 1009, `a 1025-byte message gave close ${code}, not 1009`);
}

async function bounded() {
  const open = [];
  for (let i = 0; i < 8; i++) open.push(await openEcho());
  check(open.every((s) => !s.refused), 'fewer than 8 echo sockets at once');
  const ninth = await openEcho();
  check(ninth.refused === 503, `a ninth echo socket was not refused with 503 (${ninth.refused})`);
  if (!ninth.refused) ninth.ws.terminate();
  open[0].ws.close(1000);
  await open[0].closed;
  let again = null;
  for (let i = 0; i < 50 && !(again && !again.refused); i++) {
    again = await openEcho();
    if (again.refused) await sleep(20);
  }
  check(again && !again.refused, 'a place was not given back when an echo socket closed');
  for (const s of [...open.slice(1), again]) if (s && s.ws) s.ws.terminate();
}

try {
  await echo();
  await bounded();
} catch (e) {
  failures.push(String(e && e.stack || e) + (e && e.cause ? " cause: " + String(e.cause) : ""));
}
if (failures.length) {
  console.error('FAILED:\n  ' + failures.join('\n  '));
  process.exit(1);
}
console.log('probe peer: every check holds');
process.exit(0);
