// The result card and the page's states in each of the three browser engines
// (engines.mjs), against the real server: a test length stops the test by
// itself and the card gives the host's final averages; a host killed mid-test
// greys the figures and the page says so, its elapsed time running on, and
// once it is back says that it restarted; a share link opens as the card,
// apart from the live cards.
//
// What the host did is read from its own API; the page is read with short,
// time-limited script calls. An engine that is not installed is skipped.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINES, engineUnsupported, launchEngine, withLimit } from './engines.mjs';
import { Server, sleep, waitFor } from './helpers.mjs';
import { resultsBuild } from '../../src/web/js/record.js';
import { resultsEncodeShare } from '../../src/web/js/share.js';

const READ_MS = 5000;
const LENGTH_S = 10;

// What the page shows of the card, the state line and the live cards.
const PAGE = `(() => {
  const q = (s) => document.querySelector(s);
  const t = (s) => (q(s) ? q(s).textContent : null);
  const card = q('.result-card');
  return {
    card: card.className, cardId: card.dataset.id || '',
    down: t('.result-card .card-download .card-average'), up: t('.result-card .card-upload .card-average'),
    duration: t('.result-card .card-duration .card-fact-value'),
    source: t('.result-card .card-source'),
    state: q('.link-state').hidden ? '' : q('.link-state').textContent,
    stale: q('.metrics').classList.contains('is-stale'),
    moment: t('.metric.download .metric-moment'),
    liveAverage: t('#download-average'), elapsed: t('#elapsed'), status: t('#status'),
    length: q('.test-length').value, start: q('#start').disabled, stop: q('#stop').disabled,
    errors: window.pageErrors ? window.pageErrors.slice() : null,
  };
})()`;

const readPage = (browser) => withLimit(browser.evaluate(PAGE), READ_MS, 'reading the page');

async function openConsole(browser, url) {
  await browser.navigate(url);
  await waitFor('the console\'s first poll', async () => (await browser.evaluate(
    "document.getElementById('stream-state').textContent")).startsWith('FULL DUPLEX'), 15000);
  await browser.evaluate(`(() => {
    window.pageErrors = [];
    addEventListener('error', (e) => window.pageErrors.push(String(e.message)));
    addEventListener('unhandledrejection', (e) => window.pageErrors.push(String(e.reason && e.reason.message || e.reason)));
    return true;
  })()`);
}

// Chooses the test length as a person does (the control's change event).
const chooseLength = (browser, seconds) => browser.evaluate(`(() => {
  const s = document.querySelector('.test-length');
  s.value = '${seconds}';
  s.dispatchEvent(new Event('change', { bubbles: true }));
  return s.value;
})()`);

async function startByClick(browser, server, threads) {
  await browser.evaluate(`(document.getElementById('threads').value = '${threads}', true)`);
  await browser.click('#start');
  return waitFor(`${threads} streams at the host`, async () => {
    const snap = await server.status();
    return snap.state === 'running' && snap.active_streams === threads && snap;
  }, 15000);
}

// A card figure against the host's: within 0.5 %, or the last shown decimal.
function assertClose(shown, host, what) {
  const v = Number(shown);
  assert.ok(Number.isFinite(v) && Math.abs(v - host) <= Math.max(0.005 * host, 0.05),
    `${what}: the card shows ${shown}, the host's stopped snapshot ${host}`);
}

for (const engine of ENGINES) {
  const unsupported = engineUnsupported(engine);

  describe(engine, { skip: unsupported ?? false }, () => {
    let browser;
    let server;

    before(async () => {
      browser = await launchEngine(engine);
    });
    after(async () => {
      await browser?.close();
    });

    const withServer = (name, timeout, flow) => test(name, { timeout }, async (t) => {
      server = await Server.start();
      t.after(() => server.stop());
      await flow(t);
    });

    withServer(`a ${LENGTH_S} s test length stops the test by itself; the card gives the host's averages`, 90000, async (t) => {
      t.diagnostic(browser.version);
      await openConsole(browser, server.base + '/');
      assert.equal(await chooseLength(browser, LENGTH_S), String(LENGTH_S));
      const started = await startByClick(browser, server, 2);
      assert.match((await readPage(browser)).card, /card-running/);

      const snap = await waitFor('the host to stop without a click', async () => {
        const s = await server.status();
        return s.state === 'stopped' && s;
      }, (LENGTH_S + 15) * 1000);
      assert.equal(snap.id, started.id);
      t.diagnostic(`stopped at ${snap.elapsed_seconds.toFixed(2)} s: down ${snap.average_download_mbps.toFixed(1)}, ` +
        `up ${snap.average_upload_mbps.toFixed(1)} Mbit/s on average`);
      assert.ok(snap.elapsed_seconds >= LENGTH_S && snap.elapsed_seconds < LENGTH_S + 3, `elapsed ${snap.elapsed_seconds} s`);
      assert.ok(snap.download_bytes > 0 && snap.upload_bytes > 0);

      const page = await waitFor('the card of the stopped test', async () => {
        const p = await readPage(browser);
        return p.cardId === snap.id && /card-live/.test(p.card) && p;
      }, 10000);
      assertClose(page.down, snap.average_download_mbps, 'download average');
      assertClose(page.up, snap.average_upload_mbps, 'upload average');
      assert.match(page.duration, /^00:00:1\d（设定 10 秒）$/);
      assert.equal(page.moment, '停止前最后一刻，不是结果');
      assert.deepEqual([page.start, page.stop, page.state, page.stale], [false, true, '', false]);
      assert.deepEqual(page.errors, []);

      // The length is kept for the next visit; a page loaded after the stop
      // shows the same card.
      await openConsole(browser, server.base + '/');
      const again = await waitFor('the card on a fresh page', async () => {
        const p = await readPage(browser);
        return p.cardId === snap.id && p;
      }, 10000);
      assert.equal(again.length, String(LENGTH_S));
      assertClose(again.down, snap.average_download_mbps, 'download average on a fresh page');
      await chooseLength(browser, 0);
    });

    withServer('a host killed mid-test greys the figures and says so; once back, that it restarted', 90000, async (t) => {
      await openConsole(browser, server.base + '/');
      await chooseLength(browser, 0);
      await startByClick(browser, server, 2);
      await waitFor('data both ways', async () => {
        const s = await server.status();
        return s.download_bytes > 0 && s.upload_bytes > 0 && s.elapsed_seconds >= 2;
      }, 10000);

      const killed = Date.now();
      await server.kill();
      const gone = await waitFor('the page to say the host is gone', async () => {
        const p = await readPage(browser);
        return p.stale && /^主机(不可达|无应答)，自 \d\d:\d\d:\d\d 起/.test(p.state) && p;
      }, 5000);
      t.diagnostic(`${Date.now() - killed} ms after the kill: ${gone.state}`);
      await sleep(2100);
      const later = await readPage(browser);
      assert.ok(later.stale);
      assert.equal(later.moment, '断开前最后收到的数据');
      assert.notEqual(later.elapsed, gone.elapsed, 'the elapsed time runs on through the outage');

      server = await Server.start(server.port);
      const back = await waitFor('the page to say the host restarted', async () => {
        const p = await readPage(browser);
        return /^主机在测试中重启/.test(p.state) && p;
      }, 10000);
      assert.ok(back.stale, 'the dead session\'s figures stay grey');
      assert.match(back.card, /card-lost/);
      assert.match(back.source, /^主机重启前的数据/);
      assert.deepEqual([back.start, back.stop], [false, true]);
      assert.deepEqual(back.errors, []);

      // A new test clears it all.
      await startByClick(browser, server, 2);
      const fresh = await waitFor('a fresh test', async () => {
        const p = await readPage(browser);
        return p.state === '' && !p.stale && /card-running/.test(p.card) && p;
      }, 5000);
      assert.equal(fresh.moment, '实时 · 最近 0.25 秒');
      await server.stopLive();
    });

    withServer('a share link opens as the card, apart from the live view', 60000, async () => {
      const snap = {
        id: 'f00dfeed0123456789', state: 'stopped', threads: 3, started_at: '2027-01-03T12:00:00Z', elapsed_seconds: 30.2,
        download_bytes: 3.5e9, upload_bytes: 1.2e9, average_download_mbps: 927.3, average_upload_mbps: 318.4,
        peak_download_mbps: 990.1, peak_upload_mbps: 400.2,
        events: [{ type: 'interrupted', at: '2027-01-03T12:00:05Z' }, { type: 'resumed', at: '2027-01-03T12:00:07Z', outage_ms: 1800 }],
      };
      const series = { interval_seconds: 1, download_bytes: Array(30).fill(115e6), upload_bytes: Array(30).fill(40e6) };
      const result = resultsBuild(snap, series, { dir: 'both', version: 'test', responsiveness: null });
      await openConsole(browser, server.base + '/' + resultsEncodeShare(result));
      const page = await waitFor('the shared card', async () => {
        const p = await readPage(browser);
        return /card-shared/.test(p.card) && p;
      }, 10000);
      assert.deepEqual([page.down, page.up], ['927.3', '318.4']);
      assert.match(page.source, /^分享的结果 · /);
      // The live cards show the host, which has no test: nothing of the link.
      assert.deepEqual([page.liveAverage, page.moment, page.stale], ['0.0', '', false]);
      const timeline = await browser.evaluate("document.querySelector('.result-card .card-timeline .card-fact-value').textContent");
      // A link carries the events' moments, not the host's outage figures.
      assert.equal(timeline, '中断 1 次，共 2.00 秒');

      // Back to the live view: the card leaves the shared result.
      await browser.click('.results-summary [data-action=live]');
      await waitFor('the live view', async () => /card-empty/.test((await readPage(browser)).card), 5000);
      assert.deepEqual((await readPage(browser)).errors, []);
    });
  });
}
