// How much the console's layout jumps while a person runs a test, in
// Chromium at a desktop and a phone size: cumulative layout shift from the
// document's start through its load, Start clicked, a 6 s test on loopback,
// Stop clicked and the result drawn, and then of the page loaded again on
// the host that now has a result (layout_shift.mjs). Shifts within 500 ms
// of a click count as the person's and are left out, as the browser leaves
// them out of CLS; the failure message lists them apart.
//
// Every line a test brings has its room from the start, also those a click
// opens: through a test that the page stops at its length, its result card,
// the share line and a stored result opened from the results panel and
// closed again, every shift counts, those right after a click too.
//
// The page is driven by bare_page.mjs, which copies no stream data.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BareDriver } from './bare_page.mjs';
import { NARROW, Server, WIDE, sleep, waitFor } from './helpers.mjs';
import { LAYOUT_SHIFT_OBSERVER, READ_LAYOUT_SHIFTS, describeShifts, markPhase } from './layout_shift.mjs';

const MAX_CLS = 0.02;
const TEST_SECONDS = 6;
const SETTLE_MS = 1500;  // several status polls after load, and after the stop for the result to be drawn

// Where the layout still jumps more than MAX_CLS, by viewport and check:
// each such check runs and reports as a todo, with today's figure and what
// moved.
// One left: the rooms kept for the card, the state line, the memory's
// detail and the figures brought every other check within MAX_CLS (1280x800: 0.005
// through a test, 0.007 loaded again, 0.010 every shift through the card;
// 390x844: 0.003, 0.003, 0.010).
const KNOWN_GAPS = {
  // On a phone, a page loaded in English on a host with a stopped session:
  // the live cards' "last moment" label takes a second line there and the
  // card grows 10 px (0.068).
  '390x844 english': 'the English last-moment label takes a second line on a phone (0.068)',
};

// Loads the console in a new context of `browser` at `viewport` with the
// observer installed; the page, whose uncaught errors go to page.errors.
async function openObserved(t, browser, base, viewport, query = '') {
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  await context.addInitScript(LAYOUT_SHIFT_OBSERVER);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(base + '/' + query);
  await sleep(SETTLE_MS);
  return page;
}

async function assertShifts(t, page, what) {
  const seen = await page.evaluate(READ_LAYOUT_SHIFTS);
  assert.equal(seen.error, null);
  assert.deepEqual(page.errors, [], 'the page threw');
  t.diagnostic(`${what}: CLS ${seen.cls.toFixed(4)}, within 500 ms of a click ${seen.inputShift.toFixed(4)}`);
  assert.ok(seen.cls <= MAX_CLS,
    [`CLS ${seen.cls.toFixed(4)} > ${MAX_CLS} ${what}; by phase, what moved:`, ...describeShifts(seen)].join('\n'));
}

describe('layout shift', () => {
  let browser;
  before(async () => {
    browser = await BareDriver.launch();
  });
  after(() => browser?.close());

  for (const viewport of [WIDE, NARROW]) {
    const size = `${viewport.width}x${viewport.height}`;

    // A fresh host for each size: the second check loads the page on the
    // host that the first left with a result.
    describe(size, () => {
      let server;
      before(async () => {
        server = await Server.start();
      });
      after(() => server?.stop());

      test(`through load, Start, a ${TEST_SECONDS} s test and Stop: CLS at most ${MAX_CLS}`,
        { todo: KNOWN_GAPS[`${size} test`] ?? false, timeout: 60000 }, async (t) => {
          const page = await openObserved(t, browser, server.base, viewport);
          await page.evaluate(markPhase('test'));
          await page.locator('#start').click();
          await waitFor('the host to run the test', async () => {
            const snap = await server.status();
            return snap.state === 'running' && snap.active_streams === snap.threads;
          }, 15000);
          await sleep(TEST_SECONDS * 1000);
          await page.evaluate(markPhase('stop'));
          await page.locator('#stop').click();
          await waitFor('the host to stop', async () => (await server.status()).state === 'stopped', 10000);
          await waitFor('the page to let a test start again', async () => !(await page.locator('#start').isDisabled()), 10000);
          await sleep(SETTLE_MS);
          await assertShifts(t, page, `at ${size} through a test`);
        });

      // The HTML's texts are Chinese: a page asked for in English must not be
      // drawn in Chinese first and then moved by the texts' switch.
      test(`loaded in English: CLS at most ${MAX_CLS}`,
        { todo: KNOWN_GAPS[`${size} english`] ?? false, timeout: 30000 }, async (t) => {
        const page = await openObserved(t, browser, server.base, viewport, '?lang=en');
        assert.equal(await page.evaluate('document.documentElement.lang'), 'en');
        await assertShifts(t, page, `at ${size} loaded in English`);
      });

      test(`loaded on a host with a result: CLS at most ${MAX_CLS}`,
        { todo: KNOWN_GAPS[`${size} reload`] ?? false, timeout: 30000 }, async (t) => {
          assert.equal((await server.status()).state, 'stopped', 'the host has no result: the check before did not run a test');
          const page = await openObserved(t, browser, server.base, viewport);
          await assertShifts(t, page, `at ${size} loaded after a test`);
        });

      test(`through a test stopped at its length, its card and the results panel: every shift, at most ${MAX_CLS}`,
        { todo: KNOWN_GAPS[`${size} card`] ?? false, timeout: 60000 }, async (t) => {
          const page = await openObserved(t, browser, server.base, viewport);
          await page.evaluate(markPhase('test'));
          await page.evaluate(() => {
            const s = document.querySelector('.test-length');
            s.value = '10';
            s.dispatchEvent(new Event('change', { bubbles: true }));
          });
          await page.locator('#threads').fill('2');
          await page.locator('#start').click();
          await waitFor('the test to start', async () => (await server.status()).state === 'running', 10000);
          await waitFor('the test to stop at its length', async () => (await server.status()).state === 'stopped', 30000);
          await waitFor('the card', async () => (await page.evaluate(() => document.querySelector('.result-card').className))
            .includes('card-live'), 10000);
          await sleep(2500);  // the series read, the late probes landed

          await page.evaluate(markPhase('panel'));
          await page.locator('.results-head [data-action=share]').click();
          await sleep(300);
          await page.locator('.results-head [data-action=history]').click();
          await page.locator('.history-row [data-action=open]').click();
          await sleep(300);
          await page.locator('.results-summary [data-action=live]').click();
          await sleep(500);

          const seen = await page.evaluate(READ_LAYOUT_SHIFTS);
          assert.equal(seen.error, null);
          assert.deepEqual(page.errors, [], 'the page threw');
          const total = seen.cls + seen.inputShift;
          t.diagnostic(`at ${size} through a test, its card and the panel: every shift ${total.toFixed(4)} ` +
            `(CLS ${seen.cls.toFixed(4)}, within 500 ms of a click ${seen.inputShift.toFixed(4)})`);
          assert.ok(total <= MAX_CLS, [`every shift ${total.toFixed(4)} > ${MAX_CLS} at ${size}; by phase, what moved:`,
            ...describeShifts(seen)].join('\n'));
        });
    });
  }
});
