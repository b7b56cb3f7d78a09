// Benchmark, not a test: the console's rates in each browser engine beside
// the same engine's own ceiling, on loopback and behind a shaped 1 Gbit/s
// link between two network namespaces (the browser in the client's).
//
// The ceiling is what HTML5 speed testers measure: a page served by Debian's
// nginx (started here, its config in a temp dir) runs parallel fetch()
// downloads of a large zero file, read and dropped, and POSTs of one shared
// Blob, which nginx reads whole (the echo module's echo_read_request_body)
// before it answers 204. Each flow has a port of its own, since engines open
// at most 6 HTTP/1.1 connections to one host and port; as many flows as the
// console's threads, each way (full duplex: twice as many connections).
// Console and ceiling alternate, `--rounds` times each, medians reported;
// every run gets a browser of its own (`--fresh engine` keeps one).
//
// Rates come from the server's side only: the console's from the host's
// `GET /api/test/status` counters, the ceiling's from the kernel's counters
// of nginx's sockets (`ss -ti`: bytes_acked, bytes_received; `ss -E` for
// those that close within the window), checked against nginx's access log
// (`$bytes_sent`, `$request_length`). Per console run also: the page's
// longest main-thread gap (a 50 ms setInterval's greatest lateness) and the
// longest gap between the page's status polls as they reached the host,
// captured with tcpdump on the server's port.
//
//   node bench/browser.mjs [--engines chromium,firefox,webkit] [--links loopback,1g]
//        [--threads 4,16] [--dirs dl,ul,both] [--seconds 8] [--rounds 3] [--json FILE]
//        [--kinds console,reference] [--fresh run|engine]
//   needs root (namespaces, tcpdump), nginx-light (nginx + its echo module), tcpdump
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchEngine, engineUnsupported } from '../tests/web/engines.mjs';
import { Server, sleep, waitFor } from '../tests/web/helpers.mjs';
import { ShapedLink, shapedLinkUnsupported } from '../tests/web/netns.mjs';
import { loadAverage as load, machineLine, median } from './browser/common.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ZERO_BYTES = 1 << 30;   // the download body
const BLOB_BYTES = 16 << 20;  // the upload body, one Blob shared by every POST
const SETTLE_MS = 2000;       // after every flow is up, before the window

const opts = { engines: 'chromium,firefox,webkit', links: 'loopback,1g', threads: '4,16', dirs: 'dl,ul,both',
  seconds: '8', rounds: '3', kinds: 'console,reference', fresh: 'run', json: '' };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts) || process.argv[i + 1] === undefined) {
    console.error(`usage: node bench/browser.mjs ${Object.keys(opts).map((k) => `[--${k} ${opts[k] || 'X'}]`).join(' ')}`);
    process.exit(2);
  }
  opts[key] = process.argv[i + 1];
}
const list = (s) => s.split(',').filter(Boolean);
const ENGINE_LIST = list(opts.engines);
const LINKS = list(opts.links);
const THREADS = list(opts.threads).map(Number);
const DIRS = list(opts.dirs);
const SECONDS = Number(opts.seconds);
const ROUNDS = Number(opts.rounds);
const KINDS = list(opts.kinds);
const FRESH = opts.fresh;  // 'run': a new browser for every run; 'engine': one per engine and link

// ---- processes of our own, ended on every way out ----
const owned = new Set();
const tempDirs = new Set();
process.on('exit', () => {
  for (const pid of owned) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function own(child, extra = () => []) {
  owned.add(child.pid);
  child.on('exit', () => owned.delete(child.pid));
  child.extraPids = extra;
  return child;
}

async function end(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const extra = child.extraPids();
  child.kill(signal);
  await Promise.race([exited, sleep(3000)]);
  for (const pid of [child.pid, ...extra]) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

const children = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

async function freePort(taken) {
  for (let i = 0; i < 50; i++) {
    const port = await new Promise((resolve, reject) => {
      const srv = net.createServer();
      srv.on('error', reject);
      srv.listen(0, '127.0.0.1', () => {
        const { port: p } = srv.address();
        srv.close(() => resolve(p));
      });
    });
    if (!taken.has(port)) {
      taken.add(port);
      return port;
    }
  }
  throw new Error('no free port');
}

// ---- the host's counters, read from the server's namespace ----
class Probe {
  constructor(prefix) {
    const argv = [...prefix, process.execPath, path.join(HERE, 'browser', 'probe.mjs')];
    this.child = own(spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] }));
    this.waiting = new Map();
    this.next = 0;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      this.waiting.get(answer.id)?.(answer);
      this.waiting.delete(answer.id);
    });
  }

  ask(url, method = 'GET') {
    const id = ++this.next;
    const answer = new Promise((resolve) => this.waiting.set(id, resolve));
    this.child.stdin.write(JSON.stringify({ id, url, method }) + '\n');
    return withTimeout(answer, 12000, `probe ${url}`).then((a) => {
      if (a.error) throw new Error(`probe ${url}: ${a.error}`);
      return a;
    });
  }

  close() {
    return end(this.child);
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); })]);
}

// ---- arrivals of the page's status polls, seen on the wire ----
class PollWatch {
  // `GET /api/test/status HTTP` at the start of a TCP payload towards the
  // host's port; the benchmark's own reads carry a query and do not match.
  static async start(prefix, iface, port) {
    const payload = '((tcp[12:1] & 0xf0) >> 2)';
    const filter = `tcp dst port ${port} and less 1500 and tcp[${payload}:4] = 0x47455420 and tcp[${payload} + 4:4] = 0x2f617069`;
    const argv = [...prefix, 'tcpdump', '-i', iface, '-nn', '-tt', '-l', '-A', '-s', '256', '-Z', 'root', filter];
    const w = new PollWatch();
    w.child = own(spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] }));
    let ts = 0;
    readline.createInterface({ input: w.child.stdout }).on('line', (line) => {
      const m = /^(\d+\.\d+) /.exec(line);
      if (m) ts = Number(m[1]) * 1000;
      else if (line.includes('GET /api/test/status HTTP')) w.arrivals.push(ts);
    });
    await withTimeout(new Promise((resolve, reject) => {
      let err = '';
      w.child.stderr.on('data', (d) => {
        err += d;
        if (err.includes('listening on')) resolve();
      });
      w.child.once('exit', () => reject(new Error(`tcpdump ended: ${err.trim()}`)));
    }), 10000, 'tcpdump start');
    return w;
  }

  constructor() {
    this.arrivals = [];
  }

  // The longest gap between arrivals from `from` to `to` (wall ms), with the
  // count of arrivals in between.
  longestGap(from, to) {
    return { gap: longestGap(this.arrivals, from, to), polls: this.arrivals.filter((t) => t >= from && t <= to).length };
  }

  close() {
    return end(this.child);
  }
}

// ---- nginx serving the ceiling's page ----
class Nginx {
  static async start(prefix, addr, ports) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zandrel-nginx-'));
    tempDirs.add(dir);
    fs.chmodSync(dir, 0o755);  // nginx's workers run as another user
    fs.mkdirSync(path.join(dir, 'www'));
    fs.mkdirSync(path.join(dir, 'tmp'));
    fs.copyFileSync(path.join(HERE, 'browser', 'reference.html'), path.join(dir, 'www', 'index.html'));
    fs.closeSync(fs.openSync(path.join(dir, 'www', 'zero'), 'w'));
    fs.truncateSync(path.join(dir, 'www', 'zero'), ZERO_BYTES);  // a sparse file of zeros
    const temp = (name) => `${name}_temp_path ${dir}/tmp/${name};`;
    fs.writeFileSync(path.join(dir, 'nginx.conf'), `daemon off;
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes 4;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  log_format bench '$msec $request_time $status $request_method $uri $bytes_sent $request_length';
  access_log ${dir}/access.log bench;
  ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join(' ')}
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  types { text/html html; }
  server {
    ${ports.map((p) => `listen ${addr}:${p};`).join(' ')}
    root ${dir}/www;
    add_header Access-Control-Allow-Origin * always;
    add_header Cache-Control no-store always;
    location = /sink {
      client_max_body_size 0;
      client_body_buffer_size ${BLOB_BYTES / 1048576 + 1}m;
      client_body_in_file_only off;
      echo_read_request_body;
      echo_status 204;
    }
  }
}
`);
    const argv = [...prefix, 'nginx', '-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')];
    const n = new Nginx(dir, ports);
    let workers = [];
    n.child = own(spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] }), () => workers);
    n.child.stderr.on('data', (d) => { n.log += d; });
    await waitFor('nginx to listen', () => fs.existsSync(path.join(dir, 'nginx.pid')) && children(n.child.pid).length >= 4, 10000);
    workers = children(n.child.pid);
    for (const pid of workers) owned.add(pid);
    return n;
  }

  constructor(dir, ports) {
    this.dir = dir;
    this.ports = ports;
    this.log = '';
  }

  // Log lines written since the byte offset `from`.
  logSince(from) {
    const text = fs.readFileSync(path.join(this.dir, 'access.log'), 'utf8').slice(from);
    return text.split('\n').filter(Boolean).map((l) => {
      const [msec, time, status, method, uri, sent, length] = l.split(' ');
      return { end: Number(msec) * 1000, time: Number(time) * 1000, status: Number(status), method, uri,
        sent: Number(sent), length: Number(length) };
    });
  }

  logSize() {
    try { return fs.statSync(path.join(this.dir, 'access.log')).size; } catch { return 0; }
  }

  async close() {
    await end(this.child, 'SIGTERM');
    for (const pid of this.child.extraPids()) owned.delete(pid);
  }
}

// The kernel's byte counts of nginx's TCP sockets: bytes acknowledged by the
// browser (download) and bytes received from it (upload). A snapshot lists
// the sockets open at one moment; `ss -E` reports every socket with its last
// counts as it closes, so that connections an engine closes within the
// window still count.
function parseSockets(text, ports, at, into = new Map()) {
  let key = null;
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    if (!/^\s/.test(line)) {
      const f = line.trim().split(/\s+/);
      const port = Number(f[3]?.split(':').pop());
      key = ports.includes(port) ? `${f[3]} ${f[4]}` : null;
      if (key) into.set(key, { sent: 0, received: 0, state: f[0], at });
    } else if (key) {
      const s = into.get(key);
      s.sent = Number(/bytes_acked:(\d+)/.exec(line)?.[1] ?? 0);
      s.received = Number(/bytes_received:(\d+)/.exec(line)?.[1] ?? 0);
    }
  }
  return into;
}

function socketBytes(prefix, ports) {
  const argv = [...prefix, 'ss', '-tinH', `( ${ports.map((p) => `sport = :${p}`).join(' or ')} )`];
  const start = Date.now();
  const out = execFileSync(argv[0], argv.slice(1), { encoding: 'utf8', maxBuffer: 1 << 26 });
  const end = Date.now();
  const at = (start + end) / 2;
  return { start, at, end, sockets: parseSockets(out, ports, at) };
}

class SocketCloses {
  static start(prefix, ports) {
    const w = new SocketCloses();
    const argv = [...prefix, 'stdbuf', '-oL', 'ss', '-tinHE'];  // each close as it happens
    w.child = own(spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'ignore'] }));
    let pending = '';
    w.child.stdout.setEncoding('utf8');
    w.child.stdout.on('data', (d) => {
      pending += d;
      const cut = pending.lastIndexOf('\n');
      if (cut < 0) return;
      // A socket's two lines can straddle a read: keep a trailing header line.
      let text = pending.slice(0, cut + 1);
      pending = pending.slice(cut + 1);
      const lines = text.split('\n').filter(Boolean);
      if (lines.length && !/^\s/.test(lines[lines.length - 1])) {
        pending = lines.pop() + '\n' + pending;
        text = lines.join('\n');
      }
      for (const [key, s] of parseSockets(text, ports, Date.now())) w.closed.push({ key, ...s });
    });
    return w;
  }

  constructor() {
    this.closed = [];
  }

  close() {
    return end(this.child);
  }
}

function socketDelta(a, b, closes) {
  let down = 0;
  let up = 0;
  let closed = 0;
  const last = new Map(b.sockets);
  // A socket missing from both snapshots counts only if it closed after the
  // first was taken: one that closed while it was being taken is not in it
  // and would count from its start.
  for (const c of closes.closed) {
    if (b.sockets.has(c.key) || c.at > b.end + 2000) continue;
    if (a.sockets.has(c.key) ? c.at > a.start : c.at > a.end) {
      last.set(c.key, c);
      closed++;
    }
  }
  for (const [key, s] of last) {
    const was = a.sockets.get(key) ?? { sent: 0, received: 0 };
    down += s.sent - was.sent;
    up += s.received - was.received;
  }
  const seconds = (b.at - a.at) / 1000;
  return { down: down * 8 / 1e6 / seconds, up: up * 8 / 1e6 / seconds, closed };
}

// What nginx's access log says moved within [from, to]: each request's bytes
// spread evenly over its lifetime.
function logRates(lines, from, to) {
  let down = 0;
  let up = 0;
  for (const l of lines) {
    const start = l.end - l.time;
    const part = l.time > 0 ? Math.max(0, Math.min(to, l.end) - Math.max(from, start)) / l.time
      : (l.end >= from && l.end <= to ? 1 : 0);
    if (l.method === 'GET' && l.uri === '/zero') down += l.sent * part;
    if (l.method === 'POST' && l.uri === '/sink') up += l.length * part;
  }
  const seconds = (to - from) / 1000;
  return { down: down * 8 / 1e6 / seconds, up: up * 8 / 1e6 / seconds };
}

// ---- the page's main thread ----
// Also when the page sent its status polls and when their answers came, to
// set beside the arrivals the host saw.
const GAP_METER = `(() => {
  const g = window.benchGap = { max: 0, last: performance.now(), sent: [], answered: [] };
  setInterval(() => {
    const now = performance.now();
    g.max = Math.max(g.max, now - g.last - 50);
    g.last = now;
  }, 50);
  const pageFetch = window.fetch;
  window.fetch = function (input, init) {
    const polled = String(input && input.url || input).includes('/api/test/status');
    if (polled) g.sent.push(Date.now());
    const answer = pageFetch.apply(this, arguments);
    if (polled) answer.then(() => g.answered.push(Date.now()), () => {});
    return answer;
  };
  return true;
})()`;

const longestGap = (times, from, to) => {
  const seen = times.filter((t) => t >= from && t <= to);
  let gap = 0;
  for (let i = 1; i < seen.length; i++) gap = Math.max(gap, seen[i] - seen[i - 1]);
  return gap;
};

// ---- the links ----
async function openLink(name, maxFlows) {
  if (name === 'loopback') {
    const server = await Server.start();
    const taken = new Set([server.port]);
    const ports = [];
    for (let i = 0; i <= maxFlows; i++) ports.push(await freePort(taken));
    const probe = new Probe([]);
    const nginx = await Nginx.start([], '127.0.0.1', ports);
    const closes = SocketCloses.start([], ports);
    const polls = await PollWatch.start([], 'lo', server.port);
    return { name, serverPrefix: [], browserPrefix: [], consoleBase: server.base, probe, nginx, closes, polls,
      refBase: `http://127.0.0.1:${ports[0]}`,
      close: async () => { await polls.close(); await closes.close(); await nginx.close(); await probe.close(); await server.stop(); } };
  }
  if (name === '1g') {
    const why = shapedLinkUnsupported();
    if (why) throw new Error(why);
    const link = ShapedLink.create();
    try {
      link.shape(1000);
      const server = await link.startServer();
      const inServer = ['ip', 'netns', 'exec', link.serverNS];
      const ports = Array.from({ length: maxFlows + 1 }, (_, i) => 18100 + i);
      const addr = new URL(link.base).hostname;
      const probe = new Probe(inServer);
      const nginx = await Nginx.start(inServer, addr, ports);
      const closes = SocketCloses.start(inServer, ports);
      const polls = await PollWatch.start(inServer, link.ends()[0][1], Number(new URL(link.base).port));
      return { name, serverPrefix: inServer, browserPrefix: ['ip', 'netns', 'exec', link.clientNS],
        consoleBase: link.base, probe, nginx, closes, polls, refBase: `http://${addr}:${ports[0]}`,
        probeBase: `http://127.0.0.1:${new URL(link.base).port}`,
        close: async () => {
          await polls.close(); await closes.close(); await nginx.close(); await probe.close(); await server.stop(); link.destroy();
        } };
    } catch (err) {
      link.destroy();
      throw err;
    }
  }
  throw new Error(`unknown link ${name}`);
}

// ---- one console run ----
async function consoleRun(link, browser, dir, threads) {
  const base = link.probeBase ?? link.consoleBase;
  const status = () => link.probe.ask(`${base}/api/test/status?from=bench`);
  const s = await status();
  if (s.body.state === 'running' || s.body.state === 'interrupted') {
    await link.probe.ask(`${base}/api/test/stop?id=${encodeURIComponent(s.body.id)}`, 'POST');
  }
  await browser.navigate(link.consoleBase + '/');
  await waitFor('the console to poll', async () =>
    String(await browser.evaluate("document.getElementById('stream-state').textContent")).startsWith('FULL DUPLEX'), 20000);
  await browser.evaluate(GAP_METER);
  await browser.evaluate(`(() => {
    document.getElementById('dir-dl').checked = ${dir !== 'ul'};
    document.getElementById('dir-ul').checked = ${dir !== 'dl'};
    document.getElementById('threads').value = '${threads}';
    window.benchGap.max = 0;
    return true;
  })()`);
  const clicked = Date.now();
  await browser.click('#start');
  let seen = '';
  await waitFor(`${threads} streams at the host`, async () => {
    const a = await status();
    seen = `${a.body.state} with ${a.body.active_streams} streams`;
    return a.body.state === 'running' && a.body.active_streams === threads;
  }, 60000).catch((err) => { throw new Error(`${err.message.split(';')[0]}; the host was ${seen}`); });
  const openSeconds = (Date.now() - clicked) / 1000;
  await sleep(SETTLE_MS);
  const a = await status();
  await sleep(SECONDS * 1000);
  const b = await status();
  const stoppedAt = Date.now();
  const page = await browser.evaluate(`(() => {
    const { max, sent, answered } = window.benchGap;
    document.getElementById('stop').click();
    return { max, sent, answered };
  })()`);
  await waitFor('the host to see the stop', async () => (await status()).body.state === 'stopped', 20000);
  const seconds = (b.at - a.at) / 1000;
  const polls = link.polls.longestGap(clicked, stoppedAt);
  return {
    down: (b.body.download_bytes - a.body.download_bytes) * 8 / 1e6 / seconds,
    up: (b.body.upload_bytes - a.body.upload_bytes) * 8 / 1e6 / seconds,
    open_s: openSeconds, gap_ms: page.max, poll_gap_ms: polls.gap, polls: polls.polls,
    page_sent_gap_ms: longestGap(page.sent, clicked, stoppedAt), page_answer_gap_ms: longestGap(page.answered, clicked, stoppedAt),
    page_polls: page.sent.filter((t) => t >= clicked && t <= stoppedAt).length,
    events: (b.body.events || []).map((e) => e.type).join(','),
  };
}

// ---- one run of the engine's own ceiling ----
async function referenceRun(link, browser, dir, threads) {
  const ports = link.nginx.ports.slice(1, threads + 1);
  const flows = threads * (dir === 'both' ? 2 : 1);
  await browser.navigate(link.refBase + '/');
  await waitFor('the reference page', async () => (await browser.evaluate('typeof window.benchStart')) === 'function', 20000);
  await browser.evaluate(GAP_METER);
  const logFrom = link.nginx.logSize();
  const started = Date.now();
  await browser.evaluate(`window.benchStart(${JSON.stringify({ dl: dir !== 'ul', ul: dir !== 'dl', ports, blobBytes: BLOB_BYTES })})`);
  const busy = (snap) => [...snap.sockets.values()].filter((s) => s.state === 'ESTAB').length;
  await waitFor(`${flows} connections at nginx`, () => busy(socketBytes(link.serverPrefix, ports)) >= flows, 30000)
    .catch(() => {});  // an engine that opens fewer is measured with what it opens
  const openSeconds = (Date.now() - started) / 1000;
  await sleep(SETTLE_MS);
  const a = socketBytes(link.serverPrefix, ports);
  await sleep(SECONDS * 1000);
  const b = socketBytes(link.serverPrefix, ports);
  const page = await browser.evaluate('(() => { const max = window.benchGap.max; return { max, run: window.benchStop() }; })()');
  await sleep(500);
  const rates = socketDelta(a, b, link.closes);
  const lines = link.nginx.logSince(logFrom);
  const posts = lines.filter((l) => l.method === 'POST' && l.status === 204);
  const log = logRates(lines, a.at, b.at);
  return {
    down: dir === 'ul' ? 0 : rates.down, up: dir === 'dl' ? 0 : rates.up,
    open_s: openSeconds, connections: busy(b), sockets_closed: rates.closed, gap_ms: page.max,
    log_down: log.down, log_up: log.up,
    posts_whole: posts.filter((l) => l.length >= BLOB_BYTES).length, posts_short: posts.filter((l) => l.length < BLOB_BYTES).length,
    errors: page.run?.errors ?? 0, last_error: page.run?.lastError ?? '',
  };
}

// ---- the run ----
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

const jsonOut = opts.json ? fs.openSync(opts.json, 'w') : null;
const record = (r) => {
  console.log(JSON.stringify(r));
  if (jsonOut !== null) fs.writeSync(jsonOut, JSON.stringify(r) + '\n');
};

const started = new Date();
console.log(`# ${machineLine()}; ${SECONDS} s windows, ${ROUNDS} rounds`);
const versions = {};
const tables = {};
for (const linkName of LINKS) {
  const rows = [];
  tables[linkName] = rows;
  let link;
  try {
    link = await openLink(linkName, Math.max(...THREADS));
  } catch (err) {
    console.log(`# ${linkName}: cannot open the link: ${err.message}`);
    continue;
  }
  try {
    for (const engine of ENGINE_LIST) {
      const why = engineUnsupported(engine);
      if (why) {
        console.log(`# ${engine}: ${why}`);
        continue;
      }
      let browser = null;
      const ensureBrowser = async () => {
        if (!browser) {
          browser = await launchEngine(engine, { prefix: link.browserPrefix });
          versions[engine] = browser.version;
        }
        return browser;
      };
      try {
        await ensureBrowser();
      } catch (err) {
        console.log(`# ${linkName} ${engine}: the browser does not start: ${err.message}`);
        for (const dir of DIRS) for (const threads of THREADS) rows.push({ engine, dir, threads, missing: err.message });
        continue;
      }
      for (const dir of DIRS) {
        for (const threads of THREADS) {
          const runs = { console: [], reference: [] };
          for (let round = 0; round < ROUNDS; round++) {
            const order = round % 2 ? ['reference', 'console'] : ['console', 'reference'];
            for (const kind of order.filter((k) => KINDS.includes(k))) {
              try {
                const b = await ensureBrowser();
                const r = await (kind === 'console' ? consoleRun : referenceRun)(link, b, dir, threads);
                runs[kind].push(r);
                record({ link: linkName, engine, dir, threads, round, kind, ...r, load: os.loadavg()[0] });
              } catch (err) {
                record({ link: linkName, engine, dir, threads, round, kind, error: err.message });
                await browser?.close().catch(() => {});
                browser = null;
              }
              if (FRESH === 'run') {
                await browser?.close().catch(() => {});
                browser = null;
              }
            }
          }
          const m = (kind, key) => median(runs[kind].map((r) => r[key]));
          const total = (kind) => median(runs[kind].map((r) => r.down + r.up));
          const most = (key) => Math.max(...runs.console.map((r) => r[key]));
          const row = { engine, dir, threads,
            down: m('console', 'down'), up: m('console', 'up'), refDown: m('reference', 'down'), refUp: m('reference', 'up'),
            ratio: total('console') / total('reference'),
            gap: m('console', 'gap_ms'), gapMax: most('gap_ms'), pollGap: m('console', 'poll_gap_ms'), pollGapMax: most('poll_gap_ms'),
            n: runs.console.length, refN: runs.reference.length };
          rows.push(row);
        }
      }
      await browser?.close().catch(() => {});
    }
  } finally {
    await link.close();
  }
}

console.log(`\n${started.toISOString().slice(0, 10)}, ${os.cpus().length} cores, load at the end ${load()}; ` +
  `${SECONDS} s windows, medians of ${ROUNDS} alternating rounds; rates in Mbit/s at the server's side`);
console.log(Object.entries(versions).map(([e, v]) => `${e}: ${v}`).join('; '));
for (const [linkName, rows] of Object.entries(tables)) {
  console.log(`\n### ${linkName === '1g' ? '1 Gbit/s (tbf between two namespaces)' : 'loopback'}\n`);
  console.log('| engine | dir | threads | console down | console up | reference down | reference up | console / reference | ' +
    'main-thread gap ms, median (max) | poll gap ms, median (max) |');
  console.log('|---|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    if (r.missing) {
      console.log(`| ${r.engine} | ${r.dir} | ${r.threads} | missing: ${r.missing} | | | | | | |`);
      continue;
    }
    const dl = r.dir !== 'ul';
    const ul = r.dir !== 'dl';
    const runs = r.n < ROUNDS || r.refN < ROUNDS ? ` (${r.n}+${r.refN} runs)` : '';
    console.log(`| ${r.engine} | ${r.dir} | ${r.threads}${runs} | ${dl ? fmt(r.down) : ''} | ${ul ? fmt(r.up) : ''} | ` +
      `${dl ? fmt(r.refDown) : ''} | ${ul ? fmt(r.refUp) : ''} | ${fmt(r.ratio, 2)} | ${fmt(r.gap)} (${fmt(r.gapMax)}) | ` +
      `${fmt(r.pollGap)} (${fmt(r.pollGapMax)}) |`);
  }
}
