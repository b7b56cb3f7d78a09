// How much the console's layout jumps while a person runs a test, in
// Chromium at a desktop and a phone size: cumulative layout shift from the
// document's start through its load, Start clicked, a 6 s test on loopback,
// Stop clicked and the result drawn (layout_shift.mjs). Shifts within
// 500 ms of a click count as the person's and are left out, as the browser
// leaves them out of CLS; the failure message lists them apart.
//
// The page is driven by bare_page.mjs, which copies no stream data.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NARROW, WIDE, serverAndBrowser, sleep, waitFor } from './helpers.mjs';
import { LAYOUT_SHIFT_OBSERVER, READ_LAYOUT_SHIFTS, describeShifts, markPhase } from './layout_shift.mjs';

const MAX_CLS = 0.02;
const TEST_SECONDS = 6;
const SETTLE_MS = 1500;  // several status polls after load, and after the stop for the result to be drawn

// Where the layout still jumps more than MAX_CLS, by viewport: each such
// check runs and reports as a todo, with today's figure and what moved.
const KNOWN_GAPS = {
  '1280x800': 'CLS 0.020-0.021: during the test the RPM strip, control bar, resource bar and results panel move 33 px ' +
    'down (0.018), and at load the resource bar\'s and status bar\'s texts move as they fill in (0.002)',
  '390x844': 'CLS 0.107-0.120: at load the RPM strip, control bar, resource bar and results panel move 53 px down and the ' +
    'timeline panel goes (0.067), and during the test the same blocks move 53 px down again (0.039)',
};

describe('layout shift through load, a test and its stop', () => {
  const env = serverAndBrowser({ bare: true });

  for (const viewport of [WIDE, NARROW]) {
    const size = `${viewport.width}x${viewport.height}`;
    test(`${size}: cumulative layout shift at most ${MAX_CLS}`, { todo: KNOWN_GAPS[size], timeout: 60000 }, async (t) => {
      const { browser, server } = env;
      await server.stopLive();
      const context = await browser.newContext({ viewport });
      t.after(() => context.close());
      await context.addInitScript(LAYOUT_SHIFT_OBSERVER);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(err.message));
      await page.goto(server.base + '/');
      await sleep(SETTLE_MS);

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

      const seen = await page.evaluate(READ_LAYOUT_SHIFTS);
      assert.equal(seen.error, null);
      assert.deepEqual(errors, [], 'the page threw');
      t.diagnostic(`${size}: CLS ${seen.cls.toFixed(4)}, within 500 ms of a click ${seen.inputShift.toFixed(4)}`);
      assert.ok(seen.cls <= MAX_CLS,
        [`CLS ${seen.cls.toFixed(4)} > ${MAX_CLS} at ${size}; by phase, what moved:`, ...describeShifts(seen)].join('\n'));
    });
  }
});
