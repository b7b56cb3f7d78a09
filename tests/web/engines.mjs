// The three browser engines behind one small interface, each driven the way
// that puts no driver in the page's data path:
//
//   chromium  Debian's Chromium over its DevTools pipe, Page, Runtime and
//             Input domains only (no Network domain copying frames)
//   firefox   Debian's Firefox ESR over WebDriver BiDi (puppeteer-core)
//   webkit    WebKitGTK's MiniBrowser under Xvfb, over WebKitWebDriver's
//             plain W3C WebDriver
//
// A browser gives `navigate(url)`, `evaluate(expression)` (the value of a
// script expression, promises awaited), `click(selector)` (a real click by
// the driver's input, a user gesture), `version` and `close()`. Every driver
// call has a time limit: a page whose thread is blocked answers none.
//
// `prefix` runs the browser under another command (`ip netns exec NS`); a
// driver's control port on that namespace's loopback is reached through a
// relay (relay.mjs).
// Everything started here is killed on every way out.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { CHROMIUM, sleep } from './helpers.mjs';
import { BareBrowser } from './netns.mjs';
import { relayFrom } from './relay.mjs';

export const ENGINES = ['chromium', 'firefox', 'webkit'];
export const FIREFOX = process.env.FIREFOX_PATH || '/usr/bin/firefox-esr';
export const WEBKIT_DRIVER = process.env.WEBKIT_DRIVER_PATH || '/usr/bin/WebKitWebDriver';
export const MINIBROWSER = process.env.MINIBROWSER_PATH || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CALL_MS = 15000;  // a driver call's time limit

const processes = new Set();  // { pid }: killed with their descendants on exit
const dirs = new Set();
process.on('exit', () => {
  for (const p of processes) killTree(p.pid);
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A process and all its descendants, parents first. Browsers fork helpers
// of their own, and those left when their parent ends are handed to init:
// the tree is taken before a browser is asked to close, and what is left of
// it killed after.
function processTree(pid) {
  let kids = [];
  try {
    kids = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch { /* no children */ }
  return [pid, ...kids.flatMap(processTree)];
}

function killAll(pids) {
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

const killTree = (pid) => killAll(processTree(pid));

function track(child) {
  const entry = { pid: child.pid };
  processes.add(entry);
  child.on('exit', () => processes.delete(entry));
  return entry;
}

export function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); }),
  ]);
}

function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `zandrel-${tag}-`));
  dirs.add(dir);
  return dir;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Why `engine` cannot run here, or null when it can.
export function engineUnsupported(engine) {
  const need = { chromium: [CHROMIUM], firefox: [FIREFOX], webkit: [WEBKIT_DRIVER, MINIBROWSER, '/usr/bin/Xvfb'] }[engine];
  if (!need) return `unknown engine ${engine}`;
  for (const file of need) if (!fs.existsSync(file)) return `${file} is not installed`;
  return null;
}

// Where the element `selector` is on the page, in CSS pixels, scrolled into view.
const centreOf = (selector) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) throw new Error('no element ' + ${JSON.stringify(selector)});
  el.scrollIntoView({ block: 'center' });
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
})()`;

class Chromium {
  static async launch(prefix) {
    const bare = await withLimit(BareBrowser.launch(prefix), CALL_MS, 'chromium start');
    const b = new Chromium(bare);
    const { product } = await b.call('Browser.getVersion');
    b.version = product;
    return b;
  }

  constructor(bare) {
    this.bare = bare;
    this.pid = bare.child.pid;
  }

  call(method, params = {}, session = undefined) {
    return withLimit(this.bare.send(method, params, session), CALL_MS, method);
  }

  navigate(url) {
    return this.call('Page.navigate', { url }, this.bare.sessionId);
  }

  evaluate(expression) {
    return withLimit(this.bare.evaluate(expression), CALL_MS, 'evaluate');
  }

  async click(selector) {
    const { x, y } = await this.evaluate(centreOf(selector));
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.call('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, this.bare.sessionId);
    }
  }

  async close() {
    const tree = processTree(this.pid);
    await withLimit(this.bare.close(), 8000, 'chromium close').catch(() => {});
    killAll(tree);
  }
}

class Firefox {
  // Firefox is started here rather than by puppeteer, which would look for
  // its control port on this namespace's loopback: under a prefix the port is
  // on the other namespace's, and a relay leads to it.
  static async launch(prefix) {
    const { default: puppeteer } = await import('puppeteer-core');
    const { Browser, createProfile } = await import('@puppeteer/browsers');
    const profile = tempDir('firefox');
    await createProfile(Browser.FIREFOX, {
      path: profile,
      preferences: {
        'network.websocket.max-connections': 200,
        'dom.min_background_timeout_value': 4,
        // One content process, as puppeteer has it: input goes to the page.
        'fission.webContentIsolationStrategy': 0,
      },
    });
    const argv = [...prefix, FIREFOX, '--headless', '--no-remote', '--profile', profile,
      '--remote-debugging-port=0', 'about:blank'];
    const child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    track(child);
    const b = new Firefox(child, profile);
    try {
      const endpoint = await withLimit(new Promise((resolve, reject) => {
        let err = '';
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (d) => {
          err += d;
          const m = /WebDriver BiDi listening on (ws:\/\/[^\s]+)/.exec(err);
          if (m) resolve(m[1]);
        });
        child.once('exit', (code) => reject(new Error(`firefox ended (${code}): ${err.slice(-500)}`)));
      }), 60000, 'firefox start');
      // Firefox answers only requests whose Host names its own address.
      const { host, port } = new URL(endpoint);
      let origin = `ws://${host}`;
      if (prefix.length) {
        b.relay = await relayFrom(prefix, Number(port), track);
        origin = `ws://127.0.0.1:${b.relay.port}`;
      }
      b.browser = await withLimit(puppeteer.connect({
        browserWSEndpoint: `${origin}/session`, protocol: 'webDriverBiDi', defaultViewport: null,
        wsOptions: { headers: { Host: host } },
      }), CALL_MS, 'firefox connect');
      b.page = (await b.browser.pages())[0] || await b.browser.newPage();
      b.version = await b.browser.version();
    } catch (err) {
      await b.close();
      throw err;
    }
    return b;
  }

  constructor(child, profile) {
    this.child = child;
    this.pid = child.pid;
    this.profile = profile;
  }

  navigate(url) {
    return withLimit(this.page.goto(url, { waitUntil: 'load' }), CALL_MS, 'goto');
  }

  evaluate(expression) {
    return withLimit(this.page.evaluate(expression), CALL_MS, 'evaluate');
  }

  click(selector) {
    return withLimit(this.page.click(selector), CALL_MS, 'click');
  }

  async close() {
    const tree = processTree(this.pid);
    if (this.browser) await withLimit(this.browser.close(), 8000, 'firefox close').catch(() => {});
    killAll(tree);
    this.relay?.close();
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    dirs.delete(this.profile);
  }
}

class WebKit {
  static async launch(prefix) {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    track(xvfb);
    const display = await withLimit(new Promise((resolve, reject) => {
      let out = '';
      xvfb.stdio[3].on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.trim());
      });
      xvfb.once('exit', () => reject(new Error('Xvfb ended')));
    }), 10000, 'Xvfb start');
    const port = await freePort();
    const argv = [...prefix, WEBKIT_DRIVER, `--port=${port}`];
    const driver = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, DISPLAY: `:${display}`, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
      stdio: 'ignore',
    });
    track(driver);
    const b = new WebKit(xvfb, driver);
    try {
      b.relay = prefix.length ? await relayFrom(prefix, port, track) : null;
    } catch (err) {
      await b.close();
      throw err;
    }
    b.base = `http://127.0.0.1:${b.relay ? b.relay.port : port}`;
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const res = await b.raw('POST', '/session', {
          capabilities: { alwaysMatch: { browserName: 'MiniBrowser',
            'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
        });
        b.session = res.sessionId;
        b.version = `WebKitGTK ${res.capabilities?.browserVersion ?? '?'}`;
        break;
      } catch (err) {
        if (Date.now() > deadline) { await b.close(); throw err; }
        await sleep(200);
      }
    }
    return b;
  }

  constructor(xvfb, driver) {
    this.xvfb = xvfb;
    this.driver = driver;
    this.pid = driver.pid;
  }

  async raw(method, route, body) {
    const res = await withLimit(fetch(this.base + route, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    }), CALL_MS, `webdriver ${method} ${route}`);
    const answer = await res.json();
    if (!res.ok) throw new Error(`webdriver ${route}: ${answer.value?.message ?? res.status}`);
    return answer.value;
  }

  cmd(method, route, body) {
    return this.raw(method, `/session/${this.session}${route}`, body);
  }

  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }

  evaluate(expression) {
    return this.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (${expression})).then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }));`,
      args: [],
    }).then((r) => {
      if (r && 'err' in r) throw new Error(`in the page: ${r.err}`);
      return r?.ok;
    });
  }

  async click(selector) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(el)[0];
    await this.cmd('POST', `/element/${id}/click`, {});
  }

  async close() {
    // MiniBrowser is the driver's child, and its network and web processes
    // are MiniBrowser's.
    const tree = processTree(this.driver.pid);
    if (this.session) await this.raw('DELETE', `/session/${this.session}`).catch(() => {});
    killAll([...tree, ...processTree(this.driver.pid), this.xvfb.pid]);
    this.relay?.close();
  }
}

// One browser of `engine`, with `prefix` before its command.
export async function launchEngine(engine, { prefix = [] } = {}) {
  const why = engineUnsupported(engine);
  if (why) throw new Error(why);
  if (engine === 'chromium') return Chromium.launch(prefix);
  if (engine === 'firefox') return Firefox.launch(prefix);
  return WebKit.launch(prefix);
}
