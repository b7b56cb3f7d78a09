// Results people keep: the per-second chart (it draws, it follows a run, a
// page that joins late draws the whole run, its area is the bytes the host
// counted), the JSON and CSV export, the share link and the history kept in
// the browser. The chart is read through the page's read-only
// `window.zandrelChart`; rates are never measured through the driver, which
// starves the page: byte counts come from the server's API.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { NARROW, WIDE, openConsole, serverAndBrowser, sleep, text, waitFor } from './helpers.mjs';
import { resultsBuild, resultsForStorage } from '../../src/web/js/record.js';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const UNITS = 'Mbit/s = 10^6 payload bits per second';

const chart = (page) => page.evaluate(() => window.zandrelChart);
const action = (page, name) => page.locator(`.results-head .results-action[data-action=${name}]`);

async function series(id) {
  const res = await fetch(`${env.server.base}/api/test/series?id=${encodeURIComponent(id)}`);
  assert.equal(res.status, 200, `series of ${id}`);
  return res.json();
}

// Starts a test from the page with a real click and waits until the host has
// its streams open and `seconds` of it have passed.
async function startFromPage(page, threads, seconds) {
  await page.locator('#threads').fill(String(threads));
  // A page that finds a stopped session draws it as its first answers come
  // in; on a slow machine the mouse can land while the panel still moves, and
  // the click misses the button. A start the host never saw is clicked again.
  for (let attempt = 1; ; attempt++) {
    await page.locator('#start').click();
    try {
      await waitFor('the host to start', async () => (await env.server.status()).state === 'running', 4000);
      break;
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }
  return waitFor(`${seconds} s of a running test`, async () => {
    const snap = await env.server.status();
    return snap.state === 'running' && snap.active_streams === threads && snap.elapsed_seconds >= seconds && snap;
  }, 20000);
}

async function stopFromPage(page) {
  await page.locator('#stop').dispatchEvent('click');
  await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
  return env.server.status();
}

// The page's chart once it shows the whole stopped session `snap`: every
// interval of the host's series, then the rest up to the elapsed time.
async function finalChart(page, snap) {
  return waitFor('the chart of the stopped session', async () => {
    const c = await chart(page);
    const host = await series(snap.id);
    const n = host.download_bytes.length;
    const last = c?.segments.at(-1);
    return c && c.id === snap.id && last && Math.abs(last.to - snap.elapsed_seconds) < 0.06 &&
      c.segments[n - 1]?.to === n * host.interval_seconds && c;
  }, 10000);
}

// Bytes under a curve of drawn segments.
const area = (segments, key) => segments.reduce((sum, s) => sum + s[key] * (s.to - s.from) * 1e6 / 8, 0);

// The page's responsiveness figures once they have settled after a stop:
// every probe launched before it has answered or timed out (2 s).
async function settledFigures(page) {
  await sleep(2500);
  return page.evaluate(() => window.zandrelResponsiveness);
}

// Hands the page's results `figures` as its run's latest: the real ones
// settle within 2 s of a stop, too soon to change twice around a deletion.
const useFigures = (page, figures) => page.evaluate((f) => window.zandrelResultsFigures(f), figures);

async function download(page, locator) {
  const [file] = await Promise.all([page.waitForEvent('download'), locator.dispatchEvent('click')]);
  return { name: file.suggestedFilename(), text: fs.readFileSync(await file.path(), 'utf8') };
}

describe('the chart', () => {
  test('follows a run, draws a joining page the whole run, and its area is the bytes moved', { timeout: 90000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await waitFor('the empty chart', async () => (await chart(page))?.segments.length === 0);
    const started = await startFromPage(page, 2, 3);
    const first = await waitFor('the chart to draw the run', async () => {
      const c = await chart(page);
      return c.id === started.id && c.segments.length >= 2 && c;
    }, 10000);
    const grown = await waitFor('the chart to grow', async () => {
      const c = await chart(page);
      return c.segments.at(-1).to >= first.segments.at(-1).to + 2 && c;
    }, 15000);
    assert.ok(grown.segments.some((s) => s.download_mbps > 0) && grown.segments.some((s) => s.upload_mbps > 0));

    // A page that joins now draws the run from its first second. Its first
    // reads of the host compete with the first page's streams for the same
    // two CPUs on loopback (seen once in 13 runs: no chart within 10 s), so
    // it is given longer.
    const late = await openConsole(env.browser, env.server);
    const joined = await waitFor('the joining page to draw the run', async () => {
      const c = await chart(late);
      return c.id === started.id && c.segments.length >= 3 && c;
    }, 25000);
    assert.equal(joined.segments[0].from, 0);
    assert.ok(joined.segments[2].to >= 3);
    await late.context().close();

    const snap = await stopFromPage(page);
    const drawn = await finalChart(page, snap);
    const host = await series(snap.id);
    const step = host.interval_seconds;
    // One segment per interval of the host's series, at its bytes; then the rest.
    for (const [i, bytes] of host.download_bytes.entries()) {
      const s = drawn.segments[i];
      assert.deepEqual([s.from, s.to], [i * step, (i + 1) * step]);
      assert.ok(Math.abs(s.download_mbps * step * 1e6 / 8 - bytes) < 1, `interval ${i}`);
      assert.ok(Math.abs(s.upload_mbps * step * 1e6 / 8 - host.upload_bytes[i]) < 1, `interval ${i}`);
    }
    assert.ok(drawn.segments.length <= host.download_bytes.length + 1);
    // The area under each curve is the bytes the host counted, within one interval.
    const oneInterval = Math.max(...host.download_bytes, ...host.upload_bytes);
    for (const [key, total] of [['download_mbps', snap.download_bytes], ['upload_mbps', snap.upload_bytes]]) {
      assert.ok(total > 0);
      assert.ok(Math.abs(area(drawn.segments, key) - total) <= oneInterval,
        `${key}: area ${area(drawn.segments, key)} vs ${total} bytes`);
    }
    const pixels = await page.evaluate(() => {
      const c = document.querySelector('.results-chart');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
      return { lit, all: d.length / 4 };
    });
    assert.ok(pixels.lit > pixels.all / 20, `the canvas is drawn (${pixels.lit} of ${pixels.all} pixels)`);
    assert.deepEqual(page.consoleErrors, []);
  });

  test('marks link events on the time axis', { timeout: 30000 }, async () => {
    const context = await env.browser.newContext({ viewport: WIDE });
    const page = await context.newPage();
    const at = (s) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
    const snap = {
      id: 'abcdefabcdefabcdefabcdef', state: 'stopped', threads: 1, active_streams: 0, started_at: at(0),
      elapsed_seconds: 6, download_bytes: 6e6, upload_bytes: 0,
      events: [{ type: 'started', at: at(0) }, { type: 'interrupted', at: at(2) }, { type: 'resumed', at: at(3), outage_ms: 1000 },
        { type: 'stalled', at: at(4) }, { type: 'stopped', at: at(6) }],
    };
    const answer = { id: snap.id, state: 'stopped', threads: 1, started_at: at(0), interval_seconds: 2,
      download_bytes: [2e6, 2e6, 2e6], upload_bytes: [0, 0, 0], rtt_download_ms: [], rtt_upload_ms: [], snapshot: snap };
    await page.route('**/api/test/status', (route) => route.fulfill({ json: snap }));
    await page.route('**/api/test/series*', (route) => route.fulfill({ json: answer }));
    await page.goto(env.server.base + '/');
    const c = await waitFor('the chart', async () => ((await chart(page))?.segments.length === 3 ? chart(page) : null));
    assert.deepEqual(c.marks, [{ t: 2, type: 'interrupted' }, { t: 3, type: 'resumed' }, { t: 4, type: 'stalled' }]);
    assert.deepEqual(c.segments.map((s) => [s.from, s.to, s.download_mbps]), [[0, 2, 8], [2, 4, 8], [4, 6, 8]]);
    // An amber mark at t = 2 s, where no curve is.
    const color = await page.evaluate(() => {
      const cv = document.querySelector('.results-chart');
      const dpr = devicePixelRatio;
      const x = Math.round((46 + (2 / 10) * (cv.clientWidth - 56)) * dpr);
      const d = cv.getContext('2d').getImageData(x, Math.round(12 * dpr), 1, 1).data;
      return [d[0], d[1], d[2]];
    });
    assert.deepEqual(color, [0xe0, 0xa4, 0x3a]);
  });
});

describe('export and share', () => {
  test('JSON and CSV match the run, during and after it; the share link shows the summary', { timeout: 90000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    const started = await startFromPage(page, 3, 3);
    await waitFor('the chart of the run', async () => (await chart(page)).id === started.id);

    const during = JSON.parse((await download(page, action(page, 'json'))).text);
    assert.equal(during.session.id, started.id);
    assert.equal(during.session.state, 'running');
    assert.ok(during.series.download_bytes.length >= 2);

    const snap = await stopFromPage(page);
    await finalChart(page, snap);
    const host = await series(snap.id);
    const figures = await settledFigures(page);
    assert.ok(figures && figures.samples.foreign > 0, 'the run has responsiveness figures');
    // Probes answered after the stop still count; the stored entry takes the
    // settled figures at the next status poll. Compared below with the share
    // link, which is built from them.
    await waitFor('the stored result to carry the settled figures', async () => page.evaluate(({ id, want }) => {
      const list = JSON.parse(localStorage.getItem('zandrel.history.v1:' + location.host) || '[]');
      const stored = list.find((r) => r.session && r.session.id === id);
      return stored !== undefined && JSON.stringify(stored.responsiveness) === want;
    }, { id: snap.id, want: JSON.stringify(figures) }));
    const json = await download(page, action(page, 'json'));
    assert.match(json.name, new RegExp(`^zandrel-\\d{8}-\\d{6}-${snap.id.slice(0, 8)}\\.json$`));
    const r = JSON.parse(json.text);
    assert.equal(r.units, UNITS);
    assert.match(r.version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(r.session, {
      id: snap.id, state: 'stopped', started_at: snap.started_at, elapsed_seconds: snap.elapsed_seconds,
      threads: 3, directions: 'both',
    });
    assert.deepEqual(r.totals, {
      download_bytes: snap.download_bytes, upload_bytes: snap.upload_bytes,
      average_download_mbps: snap.average_download_mbps, average_upload_mbps: snap.average_upload_mbps,
      peak_download_mbps: snap.peak_download_mbps, peak_upload_mbps: snap.peak_upload_mbps,
    });
    assert.equal(r.series.interval_seconds, host.interval_seconds);
    assert.deepEqual(r.series.download_bytes, host.download_bytes);
    assert.deepEqual(r.series.upload_bytes, host.upload_bytes);
    assert.equal(r.series.download_mbps.length, host.download_bytes.length);
    assert.equal(r.series.download_mbps[0], Math.round(host.download_bytes[0] * 8 / host.interval_seconds / 1e3) / 1e3);
    assert.deepEqual(r.events.map((e) => e.type), snap.events.map((e) => e.type));
    assert.match(r.host.cpu_total, /^\d+\.\d%$/);
    assert.match(r.host.memory_detail, /[MG]iB \/ /);
    assert.equal(r.link.client_ip, '127.0.0.1');
    assert.ok(r.link.server_interface.length > 0);
    assert.deepEqual(r.responsiveness, figures);

    const csv = (await download(page, action(page, 'csv'))).text.trimEnd().split('\r\n');
    assert.equal(csv[0], 'start_seconds,end_seconds,download_mbps,upload_mbps,download_bytes,upload_bytes,rtt_download_ms,rtt_upload_ms');
    assert.equal(csv.length, host.download_bytes.length + 1);
    const row = csv[1].split(',');
    assert.deepEqual(row.slice(0, 2), ['0', String(host.interval_seconds)]);
    assert.equal(Number(row[4]), host.download_bytes[0]);
    assert.equal(row[2], (host.download_bytes[0] * 8 / host.interval_seconds / 1e6).toFixed(3));

    // The share link opens on a fresh page with the same summary; the
    // fragment never reaches the host.
    await action(page, 'share').click();
    const link = await page.locator('.results-link').inputValue();
    assert.ok(link.startsWith(env.server.base + '/#result='), link);
    await action(page, 'history').click();
    await page.locator(`.history-row[data-id="${snap.id}"] [data-action=open]`).click();
    const summary = await page.locator('.results-summary .results-figures').textContent();
    assert.match(summary, / 3 线程 · 双向 · \d\d:\d\d:\d\d · ↓ 平均 /);

    const fresh = await (await env.browser.newContext({ viewport: NARROW })).newPage();
    await fresh.goto(link);
    await waitFor('the shared summary', async () => (await fresh.locator('.results-summary').isVisible()));
    assert.equal(await fresh.locator('.results-summary strong').textContent(), '分享的结果');
    assert.equal(await fresh.locator('.results-summary .results-figures').textContent(), summary);
    const shared = await waitFor('the shared chart', async () => {
      const c = await chart(fresh);
      return c?.source === 'shared' && c.segments.length > 0 && c;
    });
    const kept = Math.abs(area(shared.segments, 'download_mbps') - snap.download_bytes);
    assert.ok(kept <= Math.max(...host.download_bytes), `shared area off by ${kept} bytes`);
    assert.ok(!env.server.log.includes('result='), 'the fragment reached the host');
    // Back to the live view drops the fragment.
    await fresh.locator('.results-summary [data-action=live]').click();
    assert.equal(await fresh.evaluate(() => location.hash), '');
    // The chart is drawn at the next animation frame.
    await waitFor('the live chart', async () => (await chart(fresh)).source === 'live', 2000);
  });
});

// A stored result with the given id and start minute, made by the page's own
// builder.
const synthetic = (id, minute) => resultsForStorage(resultsBuild({ id, state: 'stopped', threads: 2,
  started_at: `2026-01-01T00:${String(minute).padStart(2, '0')}:00Z`, elapsed_seconds: 2,
  download_bytes: 2e6, upload_bytes: 1e6, average_download_mbps: 8, average_upload_mbps: 4, events: [] },
{ interval_seconds: 1, download_bytes: [1e6, 1e6], upload_bytes: [5e5, 5e5] }, { dir: 'dl', host: {} }),
Date.parse(`2026-01-01T00:${String(minute).padStart(2, '0')}:05Z`));

// The page's history store as stored, and a way to put an entry first in it.
const storedList = (page) => page.evaluate(() =>
  JSON.parse(localStorage.getItem('zandrel.history.v1:' + location.host) || '[]'));
const storeFirst = (page, entry) => page.evaluate((e) => {
  const key = 'zandrel.history.v1:' + location.host;
  localStorage.setItem(key, JSON.stringify([e, ...JSON.parse(localStorage.getItem(key) || '[]')]));
}, entry);

const rowIDs = (page) => page.evaluate(() => [...document.querySelectorAll('.history-row')].map((r) => r.dataset.id));

describe('history', () => {
  test('keeps a run across reloads; reopen, delete and clear work', { timeout: 90000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    const started = await startFromPage(page, 2, 2);
    // A rest of under 50 ms after the last whole interval is left undrawn (its
    // rate would be noise): stopped mid-interval, the chart holds every byte.
    await waitFor('the middle of an interval', async () => {
      const part = (await env.server.status()).elapsed_seconds % 1;
      return part > 0.2 && part < 0.7;
    }, 3000);
    const snap = await stopFromPage(page);
    assert.equal(snap.id, started.id);
    await finalChart(page, snap);
    const stored = async () => (await storedList(page)).find((r) => r.session.id === snap.id) ?? null;
    await waitFor('the run to be stored', stored);
    // Responsiveness figures that settle after the stop reach the stored
    // entry, but never bring back one deleted in the meantime. The run's own
    // figures settle first; then the test hands the results figures of its
    // own, as a late probe of the run would.
    const figures = await settledFigures(page);
    await waitFor('the stored entry to follow the figures', async () =>
      JSON.stringify((await stored())?.responsiveness) === JSON.stringify(figures));
    await useFigures(page, { rpm: 1000, band: 'Good' });
    await waitFor('the stored entry to follow the figures', async () => (await stored())?.responsiveness?.rpm === 1000);
    const entry = await stored();
    await action(page, 'history').click();
    await page.locator(`.history-row[data-id="${snap.id}"] [data-action=delete]`).click();
    await useFigures(page, { rpm: 2000, band: 'Good' });
    await sleep(1200);
    assert.equal(await stored(), null);
    await action(page, 'history').click();
    await storeFirst(page, entry);
    await page.reload();
    await action(page, 'history').click();
    await waitFor('the stored run', async () => (await rowIDs(page)).includes(snap.id));
    const row = page.locator(`.history-row[data-id="${snap.id}"]`);
    assert.match(await row.locator('.history-figures').textContent(),
      new RegExp(`^2 线程 · 双向 · \\d\\d:\\d\\d:\\d\\d · ↓ ${snap.average_download_mbps.toFixed(1)} · ↑ ${snap.average_upload_mbps.toFixed(1)} Mbps$`));

    // Reopened: the summary and the chart come from the stored result.
    await row.locator('[data-action=open]').click();
    assert.equal(await page.locator('.results-summary strong').textContent(), '历史结果');
    const c = await waitFor('the stored chart', async () => {
      const d = await chart(page);
      return d.source === 'history' && d.id === snap.id && d;
    });
    assert.ok(Math.abs(area(c.segments, 'download_mbps') - snap.download_bytes) < 1);
    const exported = JSON.parse((await download(page, row.locator('[data-action=json]'))).text);
    assert.equal(exported.session.id, snap.id);

    // Another, made up, to delete one of two and clear the rest.
    await storeFirst(page, synthetic('feed0000feed0000feed0000', 1));
    await action(page, 'history').click();
    assert.deepEqual(await rowIDs(page), ['feed0000feed0000feed0000', snap.id]);
    await page.locator(`.history-row[data-id="${snap.id}"] [data-action=delete]`).click();
    assert.deepEqual(await rowIDs(page), ['feed0000feed0000feed0000']);
    assert.equal(await page.locator('.results-summary').isVisible(), false, 'the deleted result is no longer shown');
    await page.reload();
    await action(page, 'history').click();
    assert.deepEqual(await rowIDs(page), ['feed0000feed0000feed0000']);
    const clear = page.locator('.history-head [data-action=clear]');
    await clear.click();
    assert.deepEqual(await rowIDs(page), ['feed0000feed0000feed0000'], 'one click only arms the clearing');
    await clear.click();
    assert.deepEqual(await rowIDs(page), []);
    await page.reload();
    assert.deepEqual(await storedList(page), []);
    assert.deepEqual(page.consoleErrors, []);
  });

  test('a page without local storage still runs, draws and says so', { timeout: 60000 }, async () => {
    const context = await env.browser.newContext({ viewport: WIDE });
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(env.server.base + '/');
    await startFromPage(page, 1, 2);
    const snap = await stopFromPage(page);
    await finalChart(page, snap);
    await waitFor('the page to show the stop', async () => (await text(page, 'status')) === '已停止');
    await action(page, 'history').click();
    assert.match(await page.locator('.results-history').textContent(), /浏览器存储不可用/);
    assert.deepEqual(errors, []);
  });
});

