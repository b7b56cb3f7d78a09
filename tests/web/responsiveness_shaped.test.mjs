// The console's responsiveness on a real bottleneck: Chromium and the server
// in network namespaces joined through a router namespace whose egress is
// shaped both ways with tbf at 50 Mbit/s, CUBIC on every connection through
// it (routed.mjs). With a 500 ms queue the page must show RPM below 300 (the
// band Poor), with a 10 ms queue above 1000, the two at least 10x apart; its
// loaded latency within 30 % of ping through the same link during the same
// run; and the probes, launched on a timer, several a second even when each
// takes most of a second (one after another they would give one a second).
//
// No driver is attached while data flows; figures are read from the page.
// Needs root and network namespaces; skips with the reason elsewhere.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, waitFor } from './helpers.mjs';
import { RoutedLink, routedLinkUnsupported } from './routed.mjs';

// Idle probes the responsiveness strip counts.
const IDLE_SAMPLES = "Number(document.querySelector('.rpm-strip .rpm-samples').textContent.split('空闲 ')[1])";

const MBIT = 50;
const THREADS = 4;
const SECONDS = 12;
const unsupported = routedLinkUnsupported();

describe(`the console's responsiveness behind a ${MBIT} Mbit/s router`, () => {
  let link;
  let server;
  let browser;
  const results = {};

  before(async () => {
    if (unsupported) return;
    link = RoutedLink.create(`zr${process.pid}`);
    server = await link.startServer();
    browser = await link.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    link?.destroy();
  });

  // One test from the console with the queue given: the page's figures at
  // the end of the run, and ping's through the link meanwhile.
  async function measure(latency) {
    link.shape(MBIT, latency);
    await browser.navigate(link.base + '/');
    await waitFor('the idle baseline', async () => (await browser.evaluate(IDLE_SAMPLES)) >= 6, 15000);
    await browser.evaluate(`document.getElementById('threads').value = '${THREADS}';
      document.getElementById('start').click()`);
    await waitFor('every stream open', async () =>
      (await browser.evaluate("document.getElementById('stream-state').textContent")) === `FULL DUPLEX ${THREADS}/${THREADS}`, 30000);
    const opened = Date.now();
    const ping = link.ping(SECONDS - 1);
    await sleep(SECONDS * 1000);
    const figures = await browser.evaluate('window.zandrelResponsiveness');
    const elapsed = (Date.now() - opened) / 1000;
    const cc = link.serverCongestion();
    await browser.evaluate("document.getElementById('stop').click()");
    await waitFor('the stop', async () => (await browser.evaluate("document.getElementById('status').textContent")) === '已停止', 15000);
    const r = { figures, ping: await ping, elapsed, cc };
    console.log(`queue ${latency}: ${JSON.stringify(r)}`);
    return r;
  }

  for (const [latency, check] of [
    ['500ms', (f) => {
      assert.ok(f.rpm < 300, `RPM ${f.rpm}`);
      assert.equal(f.band, 'Poor');
    }],
    ['10ms', (f) => {
      assert.ok(f.rpm > 1000, `RPM ${f.rpm}`);
      assert.ok(f.band === 'Good' || f.band === 'Excellent', f.band);
    }],
  ]) {
    test(`with a ${latency} queue`, { timeout: 90000, skip: unsupported ?? false }, async () => {
      const r = await measure(latency);
      results[latency] = r;
      const f = r.figures;
      assert.ok(r.cc.cubic > 0 && r.cc.bbr === 0, `server connections ${JSON.stringify(r.cc)}`);
      check(f);
      assert.ok(r.ping && r.ping.n >= 20, `ping ${JSON.stringify(r.ping)}`);
      assert.ok(Math.abs(f.loaded_ms.median / r.ping.median - 1) <= 0.3,
        `loaded median ${f.loaded_ms.median} ms, ping ${r.ping.median} ms`);
      assert.ok(f.idle_ms < 10, `idle ${f.idle_ms} ms`);
      assert.ok(f.samples.foreign >= 4 * r.elapsed, `${f.samples.foreign} probes in ${r.elapsed} s`);
      assert.ok(f.samples.self >= 2 * r.elapsed, `${f.samples.self} self samples in ${r.elapsed} s`);
    });
  }

  test('the two queues at least 10x apart', { timeout: 10000, skip: unsupported ?? false }, () => {
    const large = results['500ms']?.figures;
    const small = results['10ms']?.figures;
    assert.ok(large && small, 'both runs measured');
    assert.ok(small.rpm >= 10 * large.rpm, `RPM ${small.rpm} and ${large.rpm}`);
  });
});
