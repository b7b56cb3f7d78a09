// Nothing on the page jumps: every line a test brings has its room from the
// start. Chromium's layout-shift entries are summed from the page's load
// through a test started by a click, stopped by the page itself at its
// length, the result card filled, and the share line and a stored result
// opened from the results panel, wide and narrow. Every shift counts, also
// those right after a click, which the cumulative layout shift would leave out.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { NARROW, WIDE, openConsole, serverAndBrowser, sleep, waitFor } from './helpers.mjs';

const env = serverAndBrowser({ bare: true });
const MAX_SHIFT = 0.02;

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

// Keeps every layout shift from the page's start, with what moved.
const RECORD_SHIFTS = () => {
  window.layoutShifts = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.layoutShifts.push({
        value: e.value, at: Math.round(e.startTime),
        moved: e.sources.map((s) => (s.node ? s.node.nodeName + '.' + (s.node.className || s.node.id || '') : '?')),
      });
    }
  }).observe({ type: 'layout-shift', buffered: true });
};

for (const [name, viewport] of [['wide', WIDE], ['narrow', NARROW]]) {
  test(`a ${name} page does not shift through a test and its result`, { timeout: 90000 }, async (t) => {
    const context = await env.browser.newContext({ viewport });
    await context.addInitScript(RECORD_SHIFTS);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    // Measured on the second load: the driver sizes the first one's window
    // after its first frame.
    for (let load = 0; load < 2; load++) {
      await page.goto(env.server.base + '/');
      await waitFor('the first snapshot', async () => (await page.locator('#stream-state').textContent()) === 'FULL DUPLEX 0/0');
    }
    await sleep(1500);  // the idle probes and the resource bar filled

    await page.evaluate(() => {
      const s = document.querySelector('.test-length');
      s.value = '10';
      s.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.locator('#threads').fill('2');
    await page.locator('#start').click();
    await waitFor('the test to stop at its length', async () => (await env.server.status()).state === 'stopped', 30000);
    await waitFor('the card', async () => (await page.evaluate(() => document.querySelector('.result-card').className))
      .includes('card-live'), 10000);
    await sleep(2500);  // the series read, the late probes landed

    // The results panel: the share line, the history, a stored result and back.
    await page.locator('.results-head [data-action=share]').click();
    await sleep(300);
    await page.locator('.results-head [data-action=history]').click();
    await page.locator('.history-row [data-action=open]').click();
    await sleep(300);
    await page.locator('.results-summary [data-action=live]').click();
    await sleep(500);

    const shifts = await page.evaluate(() => window.layoutShifts);
    const total = shifts.reduce((a, s) => a + s.value, 0);
    t.diagnostic(`${shifts.length} shifts, ${total.toFixed(4)} in all: ${JSON.stringify(shifts.filter((s) => s.value > 0.001))}`);
    assert.ok(total <= MAX_SHIFT, `layout shift ${total.toFixed(4)} > ${MAX_SHIFT}`);
    assert.deepEqual(errors, []);
    await page.evaluate(() => { localStorage.clear(); });
  });
}
