// Responsiveness on the console (the figures themselves are tested in
// unit/): the strip filled and kept through a real run;
// and, through a small proxy that sees every connection the page opens, the
// probes launched on a timer, each on a new connection, a bounded number at
// once, and one that gets no answer counted at its timeout.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { WIDE, serverAndBrowser, sleep, waitFor } from './helpers.mjs';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const TIMEOUT_MS = 2000;   // the page's probe timeout
const MAX_IN_FLIGHT = 6;   // the page's bound on probes at once
const BANDS_ZH = { Poor: '差', Fair: '一般', Good: '良好', Excellent: '优秀' };

// What the strip shows, by class.
const strip = (page) => page.evaluate(() => Object.fromEntries(
  ['rpm-idle', 'rpm-loaded', 'rpm-p90', 'rpm-increase', 'rpm-value', 'rpm-band', 'rpm-samples']
    .map((c) => [c, document.querySelector('.rpm-strip .' + c).textContent])));

// Idle probes the strip counts.
const idleSamples = (shown) => Number(/空闲 (\d+)/.exec(shown['rpm-samples'])[1]);

const figures = (page) => page.evaluate(() => window.zandrelResponsiveness);

// A TCP proxy in front of the server that reads the request lines of every
// connection: which connections carry probes, how many probe connections are
// open at once, and whether a probe ever shares a connection. Probe answers
// can be held back for `delayMs`, or for good (`hold`): the connection stays
// open, answerless, until the page gives up on it.
class ProbeProxy {
  static async start(targetPort) {
    const proxy = new ProbeProxy(targetPort);
    await new Promise((resolve) => proxy.server.listen(0, '127.0.0.1', resolve));
    proxy.base = `http://127.0.0.1:${proxy.server.address().port}`;
    return proxy;
  }

  constructor(targetPort) {
    this.delayMs = 0;
    this.hold = false;
    this.probes = [];       // moment each probe connection made its request
    this.open = 0;          // probe connections open now
    this.maxOpen = 0;
    this.shared = 0;        // probes on a connection that carried another request
    this.sockets = new Set();
    this.server = net.createServer((client) => this.#accept(client, targetPort));
  }

  #accept(client, targetPort) {
    const upstream = net.connect(targetPort, '127.0.0.1');
    this.sockets.add(client).add(upstream);
    const conn = { requests: 0, probe: false, upgraded: false };
    const end = () => {
      client.destroy();
      upstream.destroy();
      this.sockets.delete(client);
      this.sockets.delete(upstream);
      if (conn.probe) {
        this.open--;
        conn.probe = false;
      }
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end);
    client.on('data', (chunk) => {
      if (!conn.upgraded) this.#look(conn, chunk);
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      if (!conn.probe) client.write(chunk);
      else if (!this.hold) setTimeout(() => client.write(chunk), this.delayMs);
    });
    // The host closes a probe's connection after its answer; a held probe's
    // stays open on the browser's side until the page gives up on it.
    upstream.on('close', () => {
      if (!conn.probe) end();
      else if (!this.hold) setTimeout(end, this.delayMs);
    });
  }

  #look(conn, chunk) {
    const head = chunk.toString('latin1', 0, 2048);
    const line = /^(GET|HEAD|POST) (\S+) HTTP\/1\.1\r\n/.exec(head);
    if (!line) return;
    conn.requests++;
    if (/\r\nupgrade: websocket\r\n/i.test(head)) conn.upgraded = true;
    const isProbe = line[2].startsWith('/api/probe');
    if ((isProbe && conn.requests > 1) || (!isProbe && conn.probe)) this.shared++;
    if (isProbe && conn.requests === 1) {
      conn.probe = true;
      this.probes.push(Date.now());
      this.open++;
      this.maxOpen = Math.max(this.maxOpen, this.open);
    }
  }

  // Probe connections opened between two moments.
  countBetween(from, to) {
    return this.probes.filter((t) => t >= from && t < to).length;
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

describe('probes through a proxy', () => {
  let proxy;
  before(async () => { proxy = await ProbeProxy.start(env.server.port); });
  after(async () => { await proxy?.close(); });

  // A page on the proxy that runs a test without streams (both direction
  // boxes cleared): the session runs, and nothing but the page's own requests
  // and probes competes for the driver's attention.
  async function runWithoutStreams(delayMs) {
    const context = await env.browser.newContext({ viewport: WIDE });
    const page = await context.newPage();
    page.consoleErrors = [];
    page.on('pageerror', (err) => page.consoleErrors.push(err.message));
    proxy.delayMs = 0;
    await page.goto(proxy.base + '/');
    await waitFor('an idle baseline', async () => idleSamples(await strip(page)) >= 2, 5000);
    proxy.delayMs = delayMs;
    await page.locator('#dir-dl').setChecked(false);
    await page.locator('#dir-ul').setChecked(false);
    await page.locator('#start').click();
    await waitFor('the page to run', async () => (await figures(page)) !== null, 5000);
    return page;
  }

  test('idle probes keep a baseline, a test launches one every 100 ms on new connections', { timeout: 60000 }, async () => {
    proxy.delayMs = 0;
    proxy.hold = false;
    const context = await env.browser.newContext({ viewport: WIDE });
    const page = await context.newPage();
    await page.goto(proxy.base + '/');
    // Idle: one every 500 ms, and the strip shows their median.
    await sleep(600);
    const idleFrom = Date.now();
    await sleep(3000);
    const idleCount = proxy.countBetween(idleFrom, Date.now());
    assert.ok(idleCount >= 5 && idleCount <= 7, `${idleCount} idle probes in 3 s`);
    assert.match((await strip(page))['rpm-idle'], /^\d+\.\d$/);
    assert.equal(await figures(page), null);  // no test yet
    await context.close();

    // Under load answers take 300 ms: a prober that waited for each would
    // send 3 a second; on the timer it sends 10, at most 6 at once.
    proxy.maxOpen = 0;
    const running = await runWithoutStreams(300);
    await sleep(1000);
    const from = Date.now();
    await sleep(3000);
    const count = proxy.countBetween(from, Date.now());
    assert.ok(count >= 24 && count <= 31, `${count} probes in 3 s`);
    assert.ok(proxy.maxOpen <= MAX_IN_FLIGHT, `${proxy.maxOpen} probes at once`);
    assert.equal(proxy.shared, 0, 'a probe shared a connection');

    // The request time is the held-back 300 ms, the handshake with the proxy
    // next to nothing: a probe's latency is their mean.
    const f = await figures(running);
    assert.ok(f.samples.foreign >= 24, `${f.samples.foreign} foreign samples`);
    assert.ok(f.loaded_ms.median >= 150 && f.loaded_ms.median < 200, `loaded median ${f.loaded_ms.median} ms`);
    assert.ok(f.idle_ms < 50, `idle ${f.idle_ms} ms`);
    assert.ok(f.samples.idle >= 1 && f.samples.idle <= 10, `${f.samples.idle} idle samples`);
    assert.ok(f.rpm_foreign >= 300 && f.rpm_foreign < 400, `foreign RPM ${f.rpm_foreign}`);
    assert.deepEqual(running.consoleErrors, []);
  });

  test('a probe that gets no answer counts at its timeout, and the timer goes on', { timeout: 60000 }, async () => {
    proxy.hold = false;
    proxy.maxOpen = 0;
    const page = await runWithoutStreams(0);
    await waitFor('answered probes', async () => (await figures(page)).samples.foreign >= 10, 5000);
    const before = await figures(page);
    assert.ok(before.loaded_ms.p90 < 100, `p90 ${before.loaded_ms.p90} ms before the hold`);

    // The host stops answering probes: every slot fills, each probe in it
    // counts at the timeout, and new ones keep being launched as slots free.
    proxy.hold = true;
    const held = Date.now();
    await sleep(TIMEOUT_MS * 2 + 600);
    const launched = proxy.countBetween(held, Date.now());
    assert.ok(launched >= 2 * MAX_IN_FLIGHT && launched <= 3 * MAX_IN_FLIGHT, `${launched} probes launched while held`);
    assert.ok(proxy.maxOpen <= MAX_IN_FLIGHT, `${proxy.maxOpen} probes at once`);
    const during = await waitFor('the timed-out probes', async () => {
      const f = await figures(page);
      return f.samples.foreign >= before.samples.foreign + 2 * MAX_IN_FLIGHT && f;
    }, 3000);
    // More than a tenth of the samples sat at the timeout: the p90 is it.
    assert.equal(during.loaded_ms.p90, TIMEOUT_MS);
    assert.ok(during.loaded_ms.trimmed_mean > before.loaded_ms.trimmed_mean + 300);
    assert.ok(during.rpm < before.rpm);

    proxy.hold = false;
    await waitFor('answers again', async () => (await figures(page)).samples.foreign >= during.samples.foreign + 10, 5000);
    assert.deepEqual(page.consoleErrors, []);
  });
});

describe('a test run', () => {
  test('shows idle and loaded latency, the RPM and its band, live and after the stop', { timeout: 60000 }, async () => {
    const context = await env.browser.newContext({ viewport: WIDE });
    const page = await context.newPage();
    await page.goto(env.server.base + '/');
    await waitFor('the idle baseline', async () => /^\d+\.\d$/.test((await strip(page))['rpm-idle']), 5000);
    await page.locator('#threads').fill('2');
    await page.locator('#start').click();
    await waitFor('data both ways', async () => {
      const s = await env.server.status();
      return s.state === 'running' && s.download_mbps > 0 && s.upload_mbps > 0;
    }, 15000);

    // Live: the samples grow from one reading to the next, and the strip agrees
    // with the published figures.
    const first = await waitFor('loaded figures', async () => {
      const f = await figures(page);
      return f && f.samples.foreign >= 5 && f.samples.self >= 2 && f;
    }, 15000).catch(async (err) => assert.fail(`${err.message}: ${JSON.stringify(await figures(page))}`));
    const later = await waitFor('more samples', async () => {
      const f = await figures(page);
      return f.samples.foreign > first.samples.foreign + 5 && f.samples.self > first.samples.self && f;
    }, 15000);
    for (const f of [first, later]) {
      assert.ok(f.idle_ms !== null && f.loaded_ms.median !== null && f.rpm > 0, JSON.stringify(f));
      assert.ok(f.loaded_ms.p90 >= f.loaded_ms.median);
      assert.equal(f.band, ['Poor', 'Fair', 'Good', 'Excellent'].find((b) => b === f.band));
    }
    const snap = await env.server.status();
    assert.equal(typeof snap.rtt_download_ms, 'number');

    await page.locator('#stop').dispatchEvent('click');
    await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
    await waitFor('the page to stop', async () => (await page.locator('#status').textContent()) === '已停止', 5000);
    await sleep(1500);  // probes still in flight have landed
    const final = await figures(page);
    const shown = await strip(page);
    await sleep(1500);  // idle probing goes on, the test's figures stay
    assert.deepEqual(await figures(page), final);
    assert.deepEqual(await strip(page), shown);
    assert.equal(shown['rpm-value'], String(final.rpm));
    assert.equal(shown['rpm-band'], BANDS_ZH[final.band]);
    assert.equal(shown['rpm-loaded'], final.loaded_ms.median.toFixed(1));
    assert.equal(shown['rpm-samples'], `探测 ${final.samples.foreign} · 自身 ${final.samples.self} · 空闲 ${final.samples.idle}`);
    assert.ok(final.samples.foreign >= later.samples.foreign);
    assert.equal(await page.locator('.rpm-strip .rpm-band').getAttribute('class'), `rpm-band rpm-${final.band.toLowerCase()}`);
  });
});
