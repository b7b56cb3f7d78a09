// Reaching a port on another network namespace's loopback, such as the
// control port of a browser's driver started there.
//
// Run as a script inside the namespace (`ip netns exec NS node relay.mjs
// SOCKET PORT`) it listens on the filesystem Unix socket SOCKET, which every
// namespace sees, and joins each connection to 127.0.0.1:PORT there; it
// prints "ready" once listening and ends when its standard input closes, so
// it goes with the process that started it. `relayFrom` starts it and
// listens on this namespace's loopback, joining each connection to SOCKET.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

function join(a, b) {
  a.pipe(b);
  b.pipe(a);
  const end = () => { a.destroy(); b.destroy(); };
  a.on('error', end);
  b.on('error', end);
  a.on('close', end);
  b.on('close', end);
}

// A local port that leads to 127.0.0.1:`port` in the namespace `prefix`
// runs commands in: { port, close() }. `track(child)` is handed the relay
// process so that the caller kills it on every way out.
export async function relayFrom(prefix, port, track = () => {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zandrel-relay-'));
  const socket = path.join(dir, 'sock');
  const argv = [...prefix, process.execPath, fileURLToPath(import.meta.url), socket, String(port)];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  track(child);
  const cleanup = () => {
    try { child.kill('SIGKILL'); } catch { /* gone */ }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the relay did not start in 10 s')), 10000);
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('ready\n')) { clearTimeout(timer); resolve(); }
      });
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the relay ended (${code})`)); });
    });
    const server = net.createServer((conn) => join(conn, net.connect(socket)));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    return {
      port: server.address().port,
      close: () => {
        server.close();
        cleanup();
      },
    };
  } catch (err) {
    cleanup();
    throw err;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [socket, port] = process.argv.slice(2);
  const server = net.createServer((conn) => join(conn, net.connect(Number(port), '127.0.0.1')));
  server.listen(socket, () => process.stdout.write('ready\n'));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}
