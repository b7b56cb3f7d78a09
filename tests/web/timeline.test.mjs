// The timeline of a long session, whose middle events the host has dropped
// and counted in "events_dropped": the console renders every event it is
// given once, in order, and neither repeats nor skips one as the kept list
// slides. The status answers are made up here; the page is the real one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WIDE, serverAndBrowser, waitFor } from './helpers.mjs';

const env = serverAndBrowser();

const HEAD = 64;   // events the host keeps from the start of a session
const KEPT = 512;  // events it keeps in all

// Event n of the session: a resumption whose outage is n ms, so that its
// row shows n.
const event = (n) => ({ type: 'resumed', at: '2026-01-01T00:00:00Z', outage_ms: n });

// The stopped session's snapshot once `total` events were appended.
function snapshot(total) {
  const dropped = Math.max(0, total - KEPT);
  const kept = [];
  for (let n = 0; n < total; n++) if (n < HEAD || n >= HEAD + dropped) kept.push(event(n));
  const snap = {
    id: 'feedfacefeedfacefeedface', state: 'stopped', threads: 1, active_streams: 0,
    elapsed_seconds: 1, download_bytes: 0, upload_bytes: 0, events: kept,
  };
  if (dropped > 0) snap.events_dropped = dropped;
  return snap;
}

test('events dropped in the middle are neither repeated nor skipped', { timeout: 60000 }, async () => {
  const context = await env.browser.newContext({ viewport: WIDE });
  const page = await context.newPage();
  let current = snapshot(100);
  await page.route('**/api/test/status', (route) => route.fulfill({ json: current }));
  await page.goto(env.server.base + '/');

  const shown = () => page.evaluate(() => [...document.querySelectorAll('#timeline .log-row > div > span')]
    .map((span) => Number.parseInt(/持续 (\d+) ms/.exec(span.textContent)[1], 10)));
  const want = (ranges) => ranges.flatMap(([from, to]) => Array.from({ length: to - from }, (_, i) => from + i));

  await waitFor('the first 100 events', async () => (await shown()).length === 100);

  // 498 more events: the host now keeps 0..63 and 150..597; 100..149 are
  // gone for good, 150..597 are new.
  current = snapshot(598);
  await waitFor('the kept new events', async () => (await shown()).length === 548);
  // Four more: the kept list slides by four, only they are new.
  current = snapshot(602);
  await waitFor('the four latest events', async () => (await shown()).length === 552);
  await new Promise((resolve) => setTimeout(resolve, 1200));  // more polls of the same answer
  assert.deepEqual(await shown(), want([[0, 100], [150, 602]]));
  await context.close();
});
