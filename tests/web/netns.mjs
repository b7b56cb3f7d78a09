// The console behind a shaped link: two network namespaces joined by veth,
// each end shaped with tbf, the real server in one, Debian's Chromium in the
// other. Chromium is steered over its DevTools pipe with the Page and Runtime
// domains only, so no driver copies the WebSocket frames and the page moves
// data at its own pace; figures are read from what the page shows.
//
// Needs root, the ip and tc tools, and a kernel with network namespaces;
// `shapedLinkUnsupported` gives the reason when one is missing.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BINARY, CHROMIUM, sleep, waitFor } from './helpers.mjs';

const SERVER_ADDR = '10.214.0.1';
const CLIENT_ADDR = '10.214.0.2';
export const PORT = 8764;

// Everything made here, undone also when the runner is killed by its time
// limit (helpers.mjs turns SIGTERM into an exit).
const namespaces = new Set();
const processes = new Set();
const profiles = new Set();
process.on('exit', () => {
  for (const child of processes) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const ns of namespaces) spawnSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;

// Why the shaped-link tests cannot run here, or null when they can.
export function shapedLinkUnsupported() {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces';
  for (const tool of ['ip', 'tc']) if (!has(tool)) return `needs the ${tool} tool`;
  if (!fs.existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  if (!fs.existsSync(BINARY)) return `server binary not found: ${BINARY} (set ZANDREL_BINARY)`;
  const probe = `zw${process.pid}probe`;
  if (spawnSync('ip', ['netns', 'add', probe], { stdio: 'ignore' }).status !== 0) {
    return 'cannot make network namespaces here';
  }
  spawnSync('ip', ['netns', 'del', probe], { stdio: 'ignore' });
  return null;
}

// Two namespaces joined by veth: the server's and the client's, names unique
// to this process.
export class ShapedLink {
  static create() {
    const tag = `zw${process.pid}`;
    const link = new ShapedLink(`${tag}s`, `${tag}c`);
    for (const ns of [link.serverNS, link.clientNS]) {
      run('ip', ['netns', 'add', ns]);
      namespaces.add(ns);
    }
    run('ip', ['link', 'add', 'zwv0', 'netns', link.serverNS, 'type', 'veth', 'peer', 'name', 'zwv1',
      'netns', link.clientNS]);
    run('ip', ['-n', link.serverNS, 'addr', 'add', `${SERVER_ADDR}/24`, 'dev', 'zwv0']);
    run('ip', ['-n', link.clientNS, 'addr', 'add', `${CLIENT_ADDR}/24`, 'dev', 'zwv1']);
    for (const [ns, dev] of link.ends()) {
      run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
      run('ip', ['-n', ns, 'link', 'set', dev, 'up']);
    }
    return link;
  }

  constructor(serverNS, clientNS) {
    this.serverNS = serverNS;
    this.clientNS = clientNS;
    this.base = `http://${SERVER_ADDR}:${PORT}`;
  }

  ends() {
    return [[this.serverNS, 'zwv0'], [this.clientNS, 'zwv1']];
  }

  // Both directions through a token bucket of `mbit` Mbit/s whose burst is
  // at most about 1% of what passes in one of the host's 250 ms samples;
  // with no rate, unshaped.
  shape(mbit) {
    for (const [ns, dev] of this.ends()) {
      spawnSync('ip', ['netns', 'exec', ns, 'tc', 'qdisc', 'del', 'dev', dev, 'root'], { stdio: 'ignore' });
      if (!mbit) continue;
      const burst = Math.max(8, Math.round(mbit * 1e6 / 8 * 0.25 * 0.01 / 1024));
      run('ip', ['netns', 'exec', ns, 'tc', 'qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate', `${mbit}mbit`,
        'burst', `${burst}kb`, 'latency', '20ms']);
    }
  }

  destroy() {
    for (const ns of [this.serverNS, this.clientNS]) {
      spawnSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
      namespaces.delete(ns);
    }
  }

  // The real server in the server's namespace, at a raised priority as the
  // C++ shaped-link tests run it.
  async startServer() {
    const child = spawn('ip', ['netns', 'exec', this.serverNS, 'nice', '-n', '-10', BINARY], {
      env: { ...process.env, APP_PORT_WEB: String(PORT) },
      stdio: 'ignore',
    });
    processes.add(child);
    child.on('exit', () => processes.delete(child));
    await waitFor('the server in its namespace', () => this.#reachable(), 10000);
    return {
      child,
      stop: async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await exited;
      },
    };
  }

  #reachable() {
    return spawnSync('ip', ['netns', 'exec', this.clientNS, 'bash', '-c',
      `exec 3<>/dev/tcp/${SERVER_ADDR}/${PORT}`], { stdio: 'ignore' }).status === 0;
  }

  // Chromium in the client's namespace with no driver attached.
  async launchBrowser() {
    return BareBrowser.launch(['ip', 'netns', 'exec', this.clientNS, 'nice', '-n', '-10']);
  }
}

// Chromium headless, spoken to over its DevTools pipe (commands on fd 3,
// replies on fd 4, NUL-terminated JSON) with the Page and Runtime domains.
export class BareBrowser {
  static async launch(prefix = []) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zandrel-shaped-'));
    profiles.add(profile);
    const argv = [...prefix, CHROMIUM,
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank'];
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    processes.add(child);
    child.on('exit', () => processes.delete(child));
    const browser = new BareBrowser(child, profile);
    const { targetInfos } = await browser.send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    browser.sessionId = sessionId;
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.pending = new Map();
    this.nextID = 0;
    this.listeners = new Set();  // of the browser's events: (msg) => void
    let buffered = '';
    child.stdio[4].setEncoding('utf8');
    child.stdio[4].on('data', (d) => {
      buffered += d;
      let end;
      while ((end = buffered.indexOf('\0')) >= 0) {
        const msg = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        const reply = msg.id && this.pending.get(msg.id);
        if (reply) {
          this.pending.delete(msg.id);
          reply(msg);
        } else if (msg.method) {
          for (const listener of this.listeners) listener(msg);
        }
      }
    });
    child.once('exit', () => {
      for (const reply of this.pending.values()) reply({ error: { message: 'the browser has ended' } });
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    return new Promise((resolve, reject) => {
      const id = ++this.nextID;
      this.pending.set(id, (msg) => (msg.error ? reject(new Error(`${method}: ${msg.error.message}`)) : resolve(msg.result)));
      this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    });
  }

  navigate(url) {
    return this.send('Page.navigate', { url }, this.sessionId);
  }

  // The value of `expression` in the page; it runs as a user gesture, so a
  // click made this way counts as the person's.
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate',
      { expression, userGesture: true, returnByValue: true, awaitPromise: true }, this.sessionId);
    if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.send('Browser.close').catch(() => {});
      await Promise.race([exited, sleep(3000)]);
      if (this.child.exitCode === null && this.child.signalCode === null) {
        this.child.kill('SIGKILL');
        await exited;
      }
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    profiles.delete(this.profile);
  }
}

// TCP payload per byte on the wire through tbf, which counts whole Ethernet
// frames: 1448 of 1514 bytes with timestamps at MTU 1500. With both
// directions loaded each direction also carries the other's ACKs, one 66-byte
// frame per two segments.
export function goodputMbps(mbit, both) {
  return mbit * 1448 / (1514 + (both ? 33 : 0));
}

const FIGURES = `(() => {
  const t = (id) => document.getElementById(id).textContent;
  return {
    dlCurrent: Number(t('download-current')), ulCurrent: Number(t('upload-current')),
    dlPeak: Number(t('download-peak')), ulPeak: Number(t('upload-peak')),
    dlAverage: Number(t('download-average')), ulAverage: Number(t('upload-average')),
    streams: t('stream-state'), status: t('status'), elapsed: t('elapsed'),
    rows: [...document.querySelectorAll('#timeline .log-row')].map((r) => r.querySelector('strong').textContent),
  };
})()`;

// One test run from the console as a person runs it: open the page, tick
// the directions, set the thread count, click start, watch the figures for
// `seconds` once every stream is open, click stop. Returns what the page
// showed every 250 ms from `settle` seconds after the last stream opened
// (`steady`), every 250 ms from the click with its seconds since the click
// (`readings`), when the stop had been rendered (`final`), and the seconds
// from the click until every stream was open.
export async function runFromConsole(browser, base, { threads, dl = true, ul = true, seconds, settle = 2 }) {
  await browser.navigate(base + '/');
  await waitFor('the console\'s first poll', async () =>
    (await browser.evaluate("document.getElementById('stream-state').textContent")).startsWith('FULL DUPLEX'), 15000);
  await browser.evaluate(`document.getElementById('dir-dl').checked = ${dl};
    document.getElementById('dir-ul').checked = ${ul};
    document.getElementById('threads').value = '${threads}';
    document.getElementById('start').click()`);
  const clicked = Date.now();
  const readings = [];
  const read = async () => {
    const f = await browser.evaluate(FIGURES);
    readings.push({ at: (Date.now() - clicked) / 1000, ...f });
    return f;
  };
  await waitFor(`${threads} open streams`, async () => (await read()).streams === `FULL DUPLEX ${threads}/${threads}`, 30000);
  const openSeconds = (Date.now() - clicked) / 1000;
  const steady = [];
  const from = Date.now() + settle * 1000;
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const f = await read();
    if (Date.now() >= from) steady.push(f);
    await sleep(250);
  }
  await browser.evaluate("document.getElementById('stop').click()");
  await waitFor('the page to show the stop', async () => (await browser.evaluate(FIGURES)).status === '已停止', 15000);
  await sleep(700);  // a poll later: the stop's answer and the next poll agree
  const final = await browser.evaluate(FIGURES);
  return { openSeconds, steady, readings, final };
}

// Least, middle and greatest of a list of numbers.
export function spread(values) {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor(v.length / 2)], max: v[v.length - 1] };
}
