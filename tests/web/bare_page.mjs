// A small stand-in for the parts of Playwright's Browser, BrowserContext,
// Page and Locator that the console's tests use, over Chromium's DevTools
// pipe (BareBrowser in netns.mjs).
//
// Playwright enables the Network domain for every page and dedicated worker,
// and Chromium then copies each WebSocket frame of the stream workers to the
// driver as base64: at loopback rates the driver falls behind by seconds and
// every call on the page waits. This driver never enables Network; it uses
// Page, Runtime, Input, Emulation, Target, Fetch (requests only, never a
// WebSocket frame) and Browser, so a test that moves data talks to a page that
// runs at its own pace.
//
// Every call has a time limit. Locator actions wait for their element as
// Playwright's do: one match, visible and enabled for a click or a fill.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { BareBrowser } from './netns.mjs';

const CALL_MS = 10000;    // one DevTools command
const ACTION_MS = 15000;  // a locator action, waiting for its element included
const LOAD_MS = 20000;    // a navigation to its load event

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function limited(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The expression that calls `fn` (a function, or a function's text when an
// argument is given) with `arg` as JSON in the page; otherwise `fn` as it is.
function callText(fn, arg) {
  if (typeof fn !== 'function' && arg === undefined) return String(fn);
  return `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`;
}

// Playwright's URL globs: ** any text, * any text without a slash.
function globRegExp(glob) {
  let re = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') { re += '.*'; i++; } else if (c === '*') re += '[^/]*';
    else re += c.replace(/[.+?^${}()|[\]\\/]/g, '\\$&');
  }
  return new RegExp(`^${re}$`);
}

// Playwright's own fake clock, the script its BrowserContext.clock injects,
// so that a test using the clock sees the same timers either way.
let clockScript;
function playwrightClock() {
  if (clockScript) return clockScript;
  const require = createRequire(import.meta.url);
  const bundle = fs.readFileSync(path.join(path.dirname(require.resolve('playwright-core')), 'lib', 'coreBundle.js'), 'utf8');
  const at = bundle.indexOf('src/generated/clockSource.ts"() {');
  const m = at < 0 ? null : /\n\s*source = ('(?:[^'\\\n]|\\.)*');\n/.exec(bundle.slice(at, at + 200000));
  if (!m) throw new Error('the clock script was not found in playwright-core');
  const source = new Function(`return ${m[1]};`)();
  clockScript = `(() => {
    const module = {};
    ${source}
    if (!globalThis.__pwClock) globalThis.__pwClock = (module.exports.inject())(globalThis, 'chromium');
  })();`;
  return clockScript;
}

export class BareDriver {
  static async launch() {
    const bare = await limited(BareBrowser.launch(), 20000, 'chromium start');
    return new BareDriver(bare);
  }

  constructor(bare) {
    this.bare = bare;
    this.sessions = new Map();   // sessionId -> (event) => void
    this.downloads = new Map();  // guid -> { frameId, name, done, finish }
    this.open = new Set();       // contexts
    bare.listeners.add((msg) => this.#event(msg));
  }

  send(method, params = {}, sessionId = undefined, ms = CALL_MS) {
    return limited(this.bare.send(method, params, sessionId), ms, method);
  }

  #event(msg) {
    if (msg.sessionId) {
      this.sessions.get(msg.sessionId)?.(msg);
      return;
    }
    const p = msg.params;
    if (msg.method === 'Browser.downloadWillBegin') {
      let finish;
      const done = new Promise((resolve) => { finish = resolve; });
      const d = { frameId: p.frameId, guid: p.guid, name: p.suggestedFilename, done, finish };
      this.downloads.set(p.guid, d);
      for (const context of this.open) context.downloadBegan(d);
    } else if (msg.method === 'Browser.downloadProgress' && p.state !== 'inProgress') {
      this.downloads.get(p.guid)?.finish(p.state);
    }
  }

  // A context's pages say the system is dark, as Playwright's do here
  // (helpers.mjs), unless `colorScheme` says 'light'.
  async newContext({ viewport = { width: 1280, height: 720 }, colorScheme = 'dark' } = {}) {
    const { browserContextId } = await this.send('Target.createBrowserContext', { disposeOnDetach: true });
    const context = new BareContext(this, browserContextId, viewport);
    context.colorScheme = colorScheme;
    this.open.add(context);
    const downloadPath = fs.mkdtempSync(path.join(os.tmpdir(), 'zandrel-downloads-'));
    context.downloadPath = downloadPath;
    await this.send('Browser.setDownloadBehavior',
      { behavior: 'allowAndName', browserContextId, downloadPath, eventsEnabled: true });
    return context;
  }

  contexts() {
    return [...this.open];
  }

  async close() {
    for (const context of this.contexts()) await context.close().catch(() => {});
    await this.bare.close();
  }
}

class BareContext {
  constructor(driver, id, viewport) {
    this.driver = driver;
    this.id = id;
    this.viewport = viewport;
    this.pages = [];
    this.initScripts = [];
    this.offline = false;
    this.closed = false;
    this.clock = new BareClock(this);
  }

  async newPage() {
    const { targetId } = await this.driver.send('Target.createTarget', { url: 'about:blank', browserContextId: this.id });
    const { sessionId } = await this.driver.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new BarePage(this, targetId, sessionId);
    this.pages.push(page);
    await page.init();
    return page;
  }

  async addInitScript(script, arg) {
    const source = callText(script, arg);
    this.initScripts.push(source);
    for (const page of this.pages) await page.addScript(source);
  }

  async setOffline(offline) {
    this.offline = offline;
    for (const page of this.pages) await page.applyOffline();
  }

  downloadBegan(d) {
    for (const page of this.pages) if (page.targetId === d.frameId) page.emit('download', new BareDownload(this, d));
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    this.driver.open.delete(this);
    for (const page of this.pages) page.ended();
    await this.driver.send('Target.disposeBrowserContext', { browserContextId: this.id }).catch(() => {});
    fs.rmSync(this.downloadPath, { recursive: true, force: true });
  }
}

// Page.clock and BrowserContext.clock: Playwright's fake timers, installed
// and steered the way Playwright does it.
class BareClock {
  constructor(context) {
    this.context = context;
    this.installed = false;
  }

  async #run(call) {
    if (!this.installed) {
      this.installed = true;
      await this.context.addInitScript(playwrightClock());
      for (const page of this.context.pages) await page.evaluate(playwrightClock());
    }
    // Pages loaded later replay the calls, as Playwright's init scripts do.
    await this.context.addInitScript(`globalThis.__pwClock.controller.log(${call.log})`);
    for (const page of this.context.pages) await page.evaluate(`globalThis.__pwClock.controller.${call.now}`);
  }

  install({ time } = {}) {
    const t = time === undefined ? Date.now() : new Date(time).getTime();
    return this.#run({ log: `'install', ${Date.now()}, ${t}`, now: `install(${t})` });
  }

  pauseAt(time) {
    const t = new Date(time).getTime();
    return this.#run({ log: `'pauseAt', ${Date.now()}, ${t}`, now: `pauseAt(${t})` });
  }

  resume() {
    return this.#run({ log: `'resume', ${Date.now()}`, now: 'resume()' });
  }
}

class BareDownload {
  constructor(context, d) {
    this.context = context;
    this.d = d;
  }

  suggestedFilename() {
    return this.d.name;
  }

  async path() {
    const state = await limited(this.d.done, CALL_MS, `download of ${this.d.name}`);
    if (state !== 'completed') throw new Error(`download of ${this.d.name}: ${state}`);
    return path.join(this.context.downloadPath, this.d.guid);
  }
}

// A request paused by Fetch at its request stage, for a route's handler.
class BareRoute {
  constructor(page, paused) {
    this.page = page;
    this.paused = paused;
  }

  request() {
    const { url, method } = this.paused.request;
    return { url: () => url, method: () => method };
  }

  #send(method, params = {}) {
    return this.page.send(method, { requestId: this.paused.requestId, ...params });
  }

  continue() {
    return this.#send('Fetch.continueRequest');
  }

  abort() {
    return this.#send('Fetch.failRequest', { errorReason: 'Failed' });
  }

  // The host's answer to this request now, fetched from here.
  fetch() {
    const { url, method, headers, postData } = this.paused.request;
    const sent = Object.fromEntries(Object.entries(headers).filter(([k]) => !/^(connection|keep-alive)$/i.test(k)));
    return limited(new Promise((resolve, reject) => {
      const req = http.request(url, { method, headers: sent, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(new BareResponse(url, res.statusCode, res.headers, Buffer.concat(chunks))));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(postData);
    }), CALL_MS, `fetch of ${url}`);
  }

  fulfill({ status, headers, contentType, body, json, response } = {}) {
    const all = { ...(response ? response.headers() : {}), ...(headers || {}) };
    let bytes = response ? response.body() : Buffer.alloc(0);
    if (json !== undefined) {
      bytes = Buffer.from(JSON.stringify(json));
      all['content-type'] = contentType || 'application/json';
    } else if (body !== undefined) {
      bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
    }
    if (contentType) all['content-type'] = contentType;
    for (const k of Object.keys(all)) if (/^(content-length|transfer-encoding|connection)$/i.test(k)) delete all[k];
    all['content-length'] = String(bytes.length);
    return this.#send('Fetch.fulfillRequest', {
      responseCode: status ?? (response ? response.status() : 200),
      responseHeaders: Object.entries(all).map(([name, value]) => ({ name, value: String(value) })),
      body: bytes.toString('base64'),
    });
  }
}

class BareResponse {
  constructor(url, status, headers, body) {
    this._url = url;
    this._status = status;
    this._headers = headers;
    this._body = body;
  }

  url() { return this._url; }

  status() { return this._status; }

  headers() { return { ...this._headers }; }

  body() { return this._body; }

  text() { return this._body.toString('utf8'); }

  json() { return JSON.parse(this.text()); }
}

export class BarePage {
  constructor(context, targetId, sessionId) {
    this._context = context;
    this.driver = context.driver;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.listeners = new Map();      // event -> Set of callbacks
    this.workerSessions = new Map();  // sessionId -> url
    this.routes = [];                 // { glob, re, handler }, latest last
    this.responseWaiters = new Set();
    this.loads = new Set();
    this.closed = false;
    this.clock = context.clock;
    this.driver.sessions.set(sessionId, (msg) => this.#event(msg));
  }

  async init() {
    await this.send('Page.enable');
    await this.send('Runtime.enable');
    await this.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    await this.setViewportSize(this._context.viewport);
    await this.emulateMedia({ colorScheme: this._context.colorScheme });
    await this.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
    for (const source of this._context.initScripts) await this.addScript(source);
    if (this._context.offline) await this.applyOffline();
  }

  send(method, params = {}, ms = CALL_MS) {
    if (this.closed) return Promise.reject(new Error(`${method}: the page is closed`));
    return this.driver.send(method, params, this.sessionId, ms);
  }

  #event({ method, params }) {
    if (method === 'Runtime.exceptionThrown') {
      const d = params.exceptionDetails;
      const text = d.exception?.description ?? d.text;
      const err = new Error(String(text).split('\n')[0].replace(/^\w*Error: /, ''));
      this.emit('pageerror', err);
    } else if (method === 'Page.loadEventFired') {
      for (const resolve of this.loads) resolve();
      this.loads.clear();
    } else if (method === 'Target.attachedToTarget' && params.targetInfo.type === 'worker') {
      this.workerSessions.set(params.sessionId, params.targetInfo.url);
      if (this._context.offline) this.#offlineWorker(params.sessionId).catch(() => {});
    } else if (method === 'Target.detachedFromTarget') {
      this.workerSessions.delete(params.sessionId);
    } else if (method === 'Fetch.requestPaused') {
      this.#paused(params).catch((err) => console.error(`a paused request of the page: ${err.message}`));
    }
  }

  on(event, callback) {
    if (!['pageerror', 'download'].includes(event)) throw new Error(`no event "${event}" on this page`);
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(callback);
    return this;
  }

  off(event, callback) {
    this.listeners.get(event)?.delete(callback);
    return this;
  }

  emit(event, value) {
    for (const callback of this.listeners.get(event) ?? []) callback(value);
  }

  waitForEvent(event, timeout = ACTION_MS) {
    return limited(new Promise((resolve) => {
      const once = (value) => {
        this.off(event, once);
        resolve(value);
      };
      this.on(event, once);
    }), timeout, `the page's "${event}" event`);
  }

  ended() {
    this.closed = true;
    for (const resolve of this.loads) resolve();
    this.driver.sessions.delete(this.sessionId);
    for (const id of this.workerSessions.keys()) this.driver.sessions.delete(id);
  }

  context() {
    return this._context;
  }

  workers() {
    return [...this.workerSessions.values()].map((url) => ({ url: () => url }));
  }

  addScript(source) {
    return this.send('Page.addScriptToEvaluateOnNewDocument', { source });
  }

  // Page.emulateMedia: only the colour scheme.
  emulateMedia({ colorScheme }) {
    return this.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: colorScheme || '' }] });
  }

  setViewportSize({ width, height }) {
    return this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  }

  async #load(navigate) {
    const loaded = new Promise((resolve) => this.loads.add(resolve));
    const answer = await navigate();
    if (answer.errorText) throw new Error(`navigation: ${answer.errorText}`);
    // A change of the fragment only loads nothing.
    if (answer.sameDocument) return;
    await limited(loaded, LOAD_MS, 'the page\'s load event');
  }

  goto(url) {
    return this.#load(async () => {
      const answer = await this.send('Page.navigate', { url });
      return { ...answer, sameDocument: !answer.loaderId };
    });
  }

  reload() {
    return this.#load(() => this.send('Page.reload'));
  }

  // `fn` called with `arg` in the page as a user gesture, as Playwright's
  // evaluate runs it; its value as JSON.
  async evaluate(fn, arg) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression: callText(fn, arg), returnByValue: true, awaitPromise: true, userGesture: true,
    });
    if (exceptionDetails) {
      throw new Error(`page.evaluate: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    if ('unserializableValue' in result) return Number(result.unserializableValue);
    return result.value;
  }

  locator(selector) {
    return new BareLocator(this, [selector]);
  }

  async screenshot({ path: file } = {}) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' }, ACTION_MS);
    const png = Buffer.from(data, 'base64');
    if (file) fs.writeFileSync(file, png);
    return png;
  }

  async close() {
    if (this.closed) return;
    await this.driver.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
    this.ended();
  }

  // ---- the network: offline, routes and responses ----

  // Chromium emulates a network only for a session with the Network domain
  // enabled, so it is enabled while the page is offline, when no frame
  // flows, and disabled again once the page is back online.
  async applyOffline() {
    await this.#offline(this.sessionId, 'Network.emulateNetworkConditions');
    for (const id of this.workerSessions.keys()) await this.#offlineWorker(id).catch(() => {});
  }

  #offlineWorker(sessionId) {
    return this.#offline(sessionId, 'Network.emulateNetworkConditionsByRule');
  }

  async #offline(sessionId, method) {
    const offline = this._context.offline;
    const conditions = { offline, latency: 0, downloadThroughput: -1, uploadThroughput: -1 };
    const send = (m, params = {}) => this.driver.send(m, params, sessionId);
    if (offline) await send('Network.enable', { maxTotalBufferSize: 0, maxResourceBufferSize: 0 });
    await send(method, method.endsWith('ByRule') ? { matchedNetworkConditions: [{ urlPattern: '', ...conditions }] } : conditions);
    if (!offline) await send('Network.disable');
  }

  async #intercept() {
    const patterns = this.routes.map((r) => ({ urlPattern: r.glob.replace(/\*+/g, '*'), requestStage: 'Request' }));
    if (this.responseWaiters.size > 0) patterns.push({ urlPattern: '*', requestStage: 'Response' });
    if (patterns.length > 0) await this.send('Fetch.enable', { patterns });
    else await this.send('Fetch.disable');
  }

  async route(glob, handler) {
    this.routes.push({ glob, re: globRegExp(glob), handler });
    await this.#intercept();
  }

  async unroute(glob) {
    this.routes = this.routes.filter((r) => r.glob !== glob);
    await this.#intercept();
  }

  async waitForResponse(predicate, { timeout = ACTION_MS } = {}) {
    let waiter;
    const seen = new Promise((resolve) => { waiter = { predicate, resolve }; });
    this.responseWaiters.add(waiter);
    await this.#intercept();
    try {
      return await limited(seen, timeout, 'page.waitForResponse');
    } finally {
      this.responseWaiters.delete(waiter);
      await this.#intercept().catch(() => {});
    }
  }

  async #paused(p) {
    if (p.responseStatusCode !== undefined || p.responseErrorReason !== undefined) {
      const headers = Object.fromEntries((p.responseHeaders || []).map((h) => [h.name.toLowerCase(), h.value]));
      const response = new BareResponse(p.request.url, p.responseStatusCode, headers, Buffer.alloc(0));
      for (const w of this.responseWaiters) if (w.predicate(response)) w.resolve(response);
      await this.send('Fetch.continueRequest', { requestId: p.requestId });
      return;
    }
    const route = [...this.routes].reverse().find((r) => r.re.test(p.request.url));
    if (!route) {
      await this.send('Fetch.continueRequest', { requestId: p.requestId });
      return;
    }
    await route.handler(new BareRoute(this, p), new BareRoute(this, p).request());
  }
}

// In the page: the elements a chain of selectors finds, each within the
// matches of the one before.
const FIND = `(chain) => {
  let scope = [document];
  for (const selector of chain) {
    const next = new Set();
    for (const s of scope) for (const e of s.querySelectorAll(selector)) next.add(e);
    scope = [...next];
  }
  return scope;
}`;

// In the page: what an action needs to know of its element, and what it does.
const ACT = `({ chain, op, value, strict }) => {
  const found = (${FIND})(chain);
  if (found.length === 0) return { missing: true };
  if (strict && found.length > 1) return { many: found.length };
  const el = found[0];
  const style = getComputedStyle(el);
  const box = el.getBoundingClientRect();
  const visible = el.checkVisibility() && style.visibility === 'visible' && box.width > 0 && box.height > 0;
  const enabled = !el.disabled && !el.closest('fieldset:disabled');
  switch (op) {
    case 'text': return { value: el.textContent };
    case 'attribute': return { value: el.getAttribute(value) };
    case 'visible': return { value: visible };
    case 'disabled': return { value: !enabled };
    case 'checked': return { value: el.checked };
    case 'value':
      if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(el.nodeName)) return { error: 'Not an input element' };
      return { value: el.value };
    case 'dispatch':
      el.dispatchEvent(new MouseEvent(value, { bubbles: true, cancelable: true, composed: true }));
      return { value: true };
    case 'point': {
      if (!visible) return { wait: 'not visible' };
      if (!enabled) return { wait: 'not enabled' };
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const b = el.getBoundingClientRect();
      const x = b.left + b.width / 2;
      const y = b.top + b.height / 2;
      const hit = document.elementFromPoint(x, y);
      const label = hit && hit.closest('label');
      if (!hit || !(hit === el || el.contains(hit) || (label && label.control === el))) {
        return { wait: 'another element would receive the click' };
      }
      return { value: { x, y } };
    }
    case 'focus': {
      if (!visible) return { wait: 'not visible' };
      if (!enabled) return { wait: 'not enabled' };
      if (el.readOnly) return { wait: 'not editable' };
      if (el.nodeName === 'INPUT' && el.type === 'number' && Number.isNaN(Number(value.trim()))) {
        return { error: 'Cannot type text into input[type=number]' };
      }
      el.focus();
      if (el.select) el.select();
      return { value: true };
    }
    default: return { error: 'unknown operation ' + op };
  }
}`;

class BareLocator {
  constructor(page, chain) {
    this.page = page;
    this.chain = chain;
  }

  locator(selector) {
    return new BareLocator(this.page, [...this.chain, selector]);
  }

  #what() {
    return `locator(${this.chain.map((s) => JSON.stringify(s)).join(').locator(')})`;
  }

  #once(op, value, strict = true) {
    return this.page.evaluate(ACT, { chain: this.chain, op, value, strict });
  }

  // Tries `op` until its element is there and ready, within the action's time.
  async #act(op, value, timeout = ACTION_MS) {
    const deadline = Date.now() + timeout;
    let why = 'waiting for the element';
    for (;;) {
      let r;
      try {
        r = await this.#once(op, value);
      } catch (err) {
        // A page between documents has no context to evaluate in for a moment.
        if (Date.now() > deadline || !/context|navigat/i.test(err.message)) throw err;
        r = { wait: err.message };
      }
      if (r.error) throw new Error(`${this.#what()}: ${r.error}`);
      if (r.many) throw new Error(`${this.#what()}: strict mode violation, ${r.many} elements`);
      if (!r.missing && !r.wait) return r.value;
      why = r.missing ? 'waiting for the element' : r.wait;
      if (Date.now() > deadline) throw new Error(`${this.#what()}: timeout ${timeout} ms exceeded, ${why}`);
      await pause(50);
    }
  }

  async count() {
    return (await this.page.evaluate(`(${FIND})(${JSON.stringify(this.chain)}).length`));
  }

  textContent() { return this.#act('text'); }

  inputValue() { return this.#act('value'); }

  getAttribute(name) { return this.#act('attribute', name); }

  isDisabled() { return this.#act('disabled'); }

  async isVisible() {
    const r = await this.#once('visible');
    if (r.many) throw new Error(`${this.#what()}: strict mode violation, ${r.many} elements`);
    return !r.missing && r.value;
  }

  dispatchEvent(type) {
    return this.#act('dispatch', type);
  }

  // A click of the mouse at the element's middle, which the page takes as
  // the person's.
  async click() {
    const { x, y } = await this.#act('point');
    const mouse = (type, extra = {}) => this.page.send('Input.dispatchMouseEvent', { type, x, y, ...extra });
    await mouse('mouseMoved');
    await mouse('mousePressed', { button: 'left', buttons: 1, clickCount: 1 });
    await mouse('mouseReleased', { button: 'left', buttons: 0, clickCount: 1 });
  }

  async setChecked(checked) {
    if ((await this.#act('checked')) === checked) return;
    await this.click();
    if ((await this.#act('checked')) !== checked) throw new Error(`${this.#what()}: clicking did not change its state`);
  }

  check() { return this.setChecked(true); }

  uncheck() { return this.setChecked(false); }

  // Selects what the field holds and types `value` over it, as Playwright's
  // fill does; an empty value deletes the selection.
  async fill(value) {
    await this.#act('focus', value);
    if (value === '') {
      for (const type of ['rawKeyDown', 'keyUp']) {
        await this.page.send('Input.dispatchKeyEvent',
          { type, key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46, nativeVirtualKeyCode: 46 });
      }
    } else {
      await this.page.send('Input.insertText', { text: value });
    }
  }
}
