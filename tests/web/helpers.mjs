// Shared pieces of the console's browser tests: the real server on a free
// loopback port, Debian's Chromium driven by playwright-core or, for tests
// that move data, by bare_page.mjs, the server's JSON API, and polling.
//
// While data flows, Playwright starves the page (it copies every WebSocket
// frame to the driver): at loopback rates a call on the page waits for many
// seconds. Tests that move data therefore take serverAndBrowser({ bare: true }),
// whose driver copies nothing; they still read counts from the server's API
// and stop with dispatchEvent('click'), which a busy page answers soonest.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = path.join(REPO_ROOT, 'tests', 'web', 'artifacts');
export const BINARY = process.env.ZANDREL_BINARY
  ? path.resolve(process.env.ZANDREL_BINARY)
  : path.join(REPO_ROOT, 'build', 'zandrel');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright replaces Node's signal handlers: without these, a runner killed
// by its time limit would leave the server behind.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});
for (const [sig, code] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]]) {
  process.on(sig, () => process.exit(code));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` every 100 ms until it returns a truthy value, which is
// returned; throws with `what` and the last value seen after `timeoutMs`.
export async function waitFor(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what}; last seen: ${seen}`);
    }
    await sleep(100);
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The real server, listening on a free port (or on `port`, to start a host
// again where an ended one listened); `base` is its loopback address.
export class Server {
  static async start(port = undefined) {
    if (!fs.existsSync(BINARY)) throw new Error(`server binary not found: ${BINARY} (set ZANDREL_BINARY)`);
    port ??= await freePort();
    const child = spawn(BINARY, [], {
      env: { ...process.env, APP_PORT_WEB: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.add(child);
    const server = new Server(child, port);
    child.stdout.on('data', (d) => { server.log += d; });
    child.stderr.on('data', (d) => { server.log += d; });
    child.on('exit', () => children.delete(child));
    await waitFor('the server to answer', async () => (await fetch(server.base + '/api/test/status')).ok, 10000);
    return server;
  }

  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.pid = child.pid;
    this.base = `http://127.0.0.1:${port}`;
    this.log = '';
  }

  // The host's snapshot, on a connection of its own: a kept-alive one could
  // be among those that a test cuts.
  async status() {
    return new Promise((resolve, reject) => {
      const req = http.get(this.base + '/api/test/status', { agent: false }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { body += d; });
        res.on('end', () => {
          if (res.statusCode !== 200) return reject(new Error(`status answered ${res.statusCode}`));
          try { resolve(JSON.parse(body)); } catch (err) { reject(err); }
        });
        res.on('error', reject);
      });
      req.on('error', reject);
    });
  }

  async start(threads) {
    return fetch(this.base + '/api/test/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ threads }),
    });
  }

  // Stops the session if one is live, so that every test begins without one.
  async stopLive() {
    const snap = await this.status();
    if (snap.state === 'running' || snap.state === 'interrupted') {
      await fetch(`${this.base}/api/test/stop?id=${encodeURIComponent(snap.id)}`, { method: 'POST' });
    }
  }

  // The events of the current session, by type.
  async eventTypes() {
    const snap = await this.status();
    return (snap.events || []).map((e) => e.type);
  }

  // Ends the process at once, as a crash would, and waits until it is gone.
  async kill() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    process.kill(this.pid, 'SIGKILL');
    await exited;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    process.kill(this.pid, 'SIGTERM');
    await Promise.race([exited, sleep(3000)]);
    if (this.child.exitCode === null && this.child.signalCode === null) process.kill(this.pid, 'SIGKILL');
  }
}

// The console follows the system's light or dark setting, and Playwright's
// pages say light unless told: every context made here says dark, the
// console's own palette, unless it is given a `colorScheme` of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (options = {}) => newContext({ colorScheme: 'dark', ...options });
  return browser;
}

// One real server and one browser for a test file: started before its first
// test, closed after its last. A test may put another server in env.server
// (the host started again); the one there at the end is stopped.
//
// With `bare`, the browser is driven over its DevTools pipe without the
// Network domain (bare_page.mjs), for tests that move data: Playwright would
// copy every WebSocket frame to itself and starve the page.
export function serverAndBrowser({ bare = false } = {}) {
  const env = { server: undefined, browser: undefined };
  before(async () => {
    env.server = await Server.start();
    env.browser = bare ? await (await import('./bare_page.mjs')).BareDriver.launch() : await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

// A new page on the console, loaded and with its script running; `options`
// go to its context as well (a `colorScheme`, say).
export async function openConsole(browser, server, viewport = WIDE, options = {}) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.consoleErrors = errors;
  await page.goto(server.base + '/');
  return page;
}

// Calls `made(socket)` in the page for every stream socket the page creates
// from now on: its own WebSockets and those it has its stream workers make
// (each a WorkerSocket, whose state follows the worker's WebSocket). The
// function's text is evaluated in the page.
export async function onPageSockets(page, made) {
  await page.evaluate(async (madeText) => {
    const made = new Function(`return (${madeText});`)();
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        made(this);
      }
    };
    const { StreamWorkers } = await import('/js/streams.js');
    const connect = StreamWorkers.prototype.connect;
    StreamWorkers.prototype.connect = function (socket, url) {
      made(socket);
      return connect.call(this, socket, url);
    };
  }, made.toString());
}

// From now on every WebSocket the page creates is kept in `pageSockets`;
// `liveSockets` counts those still connecting or open.
export async function trackSockets(page) {
  await page.evaluate(() => { window.pageSockets = []; });
  await onPageSockets(page, (socket) => window.pageSockets.push(socket));
}

export function liveSockets(page) {
  return page.evaluate(() => window.pageSockets.filter((s) => s.readyState < WebSocket.CLOSING).length);
}

export async function text(page, id) {
  return page.locator('#' + id).textContent();
}

// Closes every TCP connection from the browser to the server on loopback, as
// a cable pulled out would; needs root and a kernel with socket destroy.
export function cutConnections(port) {
  execFileSync('ss', ['-K', 'dst', '127.0.0.1', 'dport', '=', ':' + port], { stdio: 'ignore' });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name) });
}

// Starts a test from the page with a real click and waits until the host has
// the session's streams open; the host's status then.
export async function startFromPage(page, server, threads) {
  await page.locator('#threads').fill(String(threads));
  await page.locator('#start').click();
  return waitFor(`${threads} open streams`, async () => {
    const snap = await server.status();
    return snap.state === 'running' && snap.active_streams === threads && snap;
  }, 15000);
}
