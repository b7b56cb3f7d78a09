// Share links and history entries the console did not write itself: anyone
// can write a link, and any script of the page's origin can write the
// browser's store. The page checks them before use, refuses a bad one with
// its "cannot be parsed" texts, and whatever they hold it goes on working:
// it answers at once, polls the status, starts a test, lists and clears the
// history. A valid link still shows its result.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { WIDE, serverAndBrowser, waitFor } from './helpers.mjs';

const env = serverAndBrowser();

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const HISTORY_KEY = (base) => 'zandrel.history.v1:' + new URL(base).host;
const fragment = (o) => '#result=' + Buffer.from(typeof o === 'string' ? o : JSON.stringify(o)).toString('base64url');
const points = (n, v) => Array.from({ length: n }, () => v);

// A summary as the page's encoder writes it: 120 points (its most) of 2 s.
const LINK = {
  v: 1, ver: '1.0.5', id: 'abcdef0123', at: '2026-01-01T00:00:00Z', n: 2, d: 'dl', s: 240,
  db: 1.5e8, ub: 7.5e7, da: 5, ua: 2.5, dp: 8, up: 4, i: 2, dl: points(120, 5), ul: points(120, 2.5),
  l: ['br-lan', 'UP'], e: [[10, 'i'], [12.5, 'r']], r: [1200, 'Good', 1.5, 48.6],
};

// A history entry as the page stores one.
const ENTRY = {
  format: 'zandrel-result', version: '1.0.5', units: 'Mbit/s = 10^6 payload bits per second',
  session: { id: 'cafe0000cafe0000cafe0000', state: 'stopped', started_at: '2026-01-01T00:00:00Z', elapsed_seconds: 2, threads: 2, directions: 'dl' },
  totals: { download_bytes: 2e6, upload_bytes: 1e6, average_download_mbps: 8, average_upload_mbps: 4, peak_download_mbps: 8, peak_upload_mbps: 4 },
  host: { cpu_total: '12.0%', cpu_cores: 'CPU0 12.0%', memory_percent: '40.0%', memory_detail: '400.0 MiB / 1.00 GiB' },
  link: { client_ip: '127.0.0.1', server_ip: '127.0.0.1', server_interface: 'lo', lower_interfaces: [], link: 'UNKNOWN', link_operstate: 'unknown' },
  series: { interval_seconds: 1, download_bytes: [1e6, 1e6], upload_bytes: [5e5, 5e5], rtt_download_ms: [null, 1.5], rtt_upload_ms: [null, null] },
  events: [{ type: 'started', at: '2026-01-01T00:00:00Z' }, { type: 'interrupted', at: '2026-01-01T00:00:01Z', download_mbps: 8 }],
  responsiveness: { rpm: 1200, band: 'Good', idle_ms: 1.5, loaded_ms: { median: 48.6, p90: 60, trimmed_mean: 50 } },
  saved_at: '2026-01-01T00:00:03Z',
};

// The store's text: a copy of ENTRY changed by `spoil`, then ENTRY itself.
const spoiled = (spoil) => {
  const bad = structuredClone(ENTRY);
  bad.session.id = 'bad00000bad00000bad00000';
  spoil(bad);
  return JSON.stringify([bad, ENTRY]);
};

// [what, fragment of the page's address, text of the history store]
const CASES = [
  ['a link with a 1e308 s interval', '#result=eyJ2IjoxLCJpIjoxZTMwOCwiZGwiOlsxLDFdLCJ1bCI6WzEsMV19'],
  ['a link with an event 1e300 s in', fragment({ v: 1, at: '2026-01-01T00:00:00Z', e: [[1e300, 'i']] })],
  ['a link whose version is an object', fragment({ v: 1, ver: { toString: 0 } })],
  ['a link whose direction names an Object member', fragment({ ...LINK, d: 'constructor' })],
  ['a link with 121 points, one more than the page writes', fragment({ ...LINK, dl: points(121, 5), ul: points(121, 2.5) })],
  ['a link with 120,000 points', fragment({ ...LINK, dl: points(120000, 5.5), ul: points(120000, 2.5) })],
  ['an entry whose start time is an object', '', spoiled((e) => { e.session.started_at = { toString: 0 }; })],
  ['an entry whose series is an empty object', '', spoiled((e) => { e.series = {}; })],
  ['an entry whose events are a number', '', spoiled((e) => { e.events = 5; })],
  ['an entry with an interval of 1e999 s', '', spoiled((e) => { e.series.interval_seconds = 12345; }).replace('12345', '1e999')],
  ['an entry whose direction names an Object member', '', spoiled((e) => { e.session.directions = 'constructor'; })],
  ['a store that is not JSON', '', '[{"format":"zandrel-result",'],
];

function isJSON(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// `promise`, or a failure naming `what` after `ms`: a page stuck in a loop
// never answers an evaluation.
function bounded(what, promise, ms = 5000) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms: ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// A page opened on `hash` with `store` as the history's text (the valid
// entry when none is given); it counts its status requests.
async function openWith(hash, store) {
  const context = await env.browser.newContext({ viewport: WIDE });
  await context.addInitScript(([key, value]) => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem(key, value);
      sessionStorage.setItem('seeded', '1');
    }
  }, [HISTORY_KEY(env.server.base), store ?? JSON.stringify([ENTRY])]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.statusPolls = 0;
  page.on('request', (req) => { if (req.url().endsWith('/api/test/status')) page.statusPolls++; });
  await page.goto(env.server.base + '/' + hash, { waitUntil: 'commit' });
  return page;
}

const rowIDs = (page) => page.evaluate(() => [...document.querySelectorAll('.history-row')].map((r) => r.dataset.id));
const storeText = (page) => page.evaluate((key) => localStorage.getItem(key), HISTORY_KEY(env.server.base));

// The page answers, polls the status and starts (and stops) a test.
async function assertAlive(page) {
  assert.equal(await bounded('the page', page.evaluate(() => document.readyState)), 'complete');
  const polls = page.statusPolls;
  await waitFor('two more status polls', () => page.statusPolls >= polls + 2, 3000);
  await page.locator('#threads').fill('1', { timeout: 5000 });
  await page.locator('#start').click({ timeout: 5000 });
  await waitFor('the test the page started', async () => {
    const snap = await env.server.status();
    return snap.state === 'running' && snap.active_streams === 1;
  }, 10000);
  await page.locator('#stop').dispatchEvent('click', undefined, { timeout: 5000 });
  await waitFor('the page to stop', async () => (await env.server.status()).state === 'stopped');
}

describe('hostile links and stored entries', () => {
  for (const [what, hash, store] of CASES) {
    // A bad link, bad entries beside a valid one, or a store that is no list.
    const kind = hash ? 'link' : isJSON(store) ? 'entries' : 'store';
    test(`${what}: refused, and the page keeps working`, { timeout: 120000 }, async () => {
      const page = await openWith(hash, store);
      if (kind === 'link') {
        // A page address of a megabyte slows Chromium itself under the
        // driver (8-21 s to the first status request on a loaded machine,
        // old page or new) until the page has dropped it.
        await waitFor('the refusal', async () => (await bounded('the note', page.locator('.results-note').textContent())) === '分享链接无法解析', 60000);
        assert.equal(await page.evaluate(() => location.hash), '', 'the refused link is dropped from the address');
        assert.equal(await page.locator('.results-summary').isVisible(), false);
        await waitFor('the live chart', async () => (await bounded('the chart', page.evaluate(() => window.zandrelChart)))?.source === 'live', 5000);
      }
      // The page's modules run after the markup is parsed: its first status
      // poll says they have.
      await waitFor('the page\'s script to run', () => page.statusPolls > 0, 10000);
      // The history lists the valid entry and no other; bad entries can be
      // deleted on their own, and everything can be cleared.
      await page.locator('.results-action[data-action=history]').click({ timeout: 5000 });
      const history = page.locator('.results-history');
      if (kind === 'entries') {
        assert.deepEqual(await bounded('the rows', rowIDs(page)), [ENTRY.session.id]);
        assert.match(await history.locator('.history-bad').textContent({ timeout: 5000 }), /^1 条记录无法解析/);
        await history.locator('[data-action=purge]').click({ timeout: 5000 });
        assert.deepEqual(JSON.parse(await storeText(page)).map((r) => r.session.id), [ENTRY.session.id]);
        assert.equal(await history.locator('.history-bad').count(), 0);
        await page.locator(`.history-row[data-id="${ENTRY.session.id}"] [data-action=open]`).click({ timeout: 5000 });
        assert.equal(await page.locator('.results-summary strong').textContent(), '历史结果');
        const c = await waitFor('the stored chart', async () => {
          const d = await bounded('the chart', page.evaluate(() => window.zandrelChart));
          return d?.source === 'history' && d;
        }, 5000);
        assert.equal(c.segments.length, 2);
        await page.locator('.results-action[data-action=history]').click({ timeout: 5000 });
      } else if (kind === 'store') {
        assert.deepEqual(await bounded('the rows', rowIDs(page)), []);
        assert.match(await history.textContent(), /历史记录无法解析/);
      } else {
        assert.deepEqual(await bounded('the rows', rowIDs(page)), [ENTRY.session.id]);
      }
      const clear = history.locator('.history-head [data-action=clear]');
      await clear.click({ timeout: 5000 });
      await clear.click({ timeout: 5000 });
      assert.equal(await storeText(page), null);
      assert.deepEqual(await rowIDs(page), []);

      await assertAlive(page);
      assert.ok(!(await page.locator('body').textContent()).includes('native code'));
      assert.deepEqual(page.errors, []);
    });
  }

  test('a valid link still shows its result, its chart and its events', { timeout: 60000 }, async () => {
    const page = await openWith(fragment(LINK));
    await waitFor('the shared summary', async () => page.locator('.results-summary').isVisible());
    assert.equal(await page.locator('.results-summary strong').textContent(), '分享的结果');
    assert.match(await page.locator('.results-figures').textContent(),
      / · 2 线程 · 下行 · 00:04:00 · ↓ 平均 5\.0 \/ 峰值 8\.0 Mbps · 143\.1 MiB · .* · RPM 1200 Good · br-lan LINK UP$/);
    const c = await waitFor('the shared chart', async () => {
      const d = await page.evaluate(() => window.zandrelChart);
      return d?.source === 'shared' && d;
    });
    assert.equal(c.segments.length, 120);
    assert.equal(c.span_seconds, 240);
    assert.deepEqual(c.marks, [{ t: 10, type: 'interrupted' }, { t: 12.5, type: 'resumed' }]);
    await assertAlive(page);
    assert.deepEqual(page.errors, []);
  });
});
