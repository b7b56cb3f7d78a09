// Running tests from the console against the real server: start, stop,
// joining from a second page, reloading, a cut link, the direction boxes,
// the thread field and a start refused because a test already runs.
//
// Counts come from the server's API: while data flows the page is starved
// by the driver, so its own texts are read sparingly.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NARROW, WIDE, cutConnections, liveSockets, openConsole, screenshot, serverAndBrowser, sleep, text, trackSockets,
  waitFor,
} from './helpers.mjs';
import { formatBytes, formatDuration } from '../../src/web/js/format.js';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const num = (s) => Number.parseFloat(s);

async function setDirections(page, dl, ul) {
  await page.locator('#dir-dl').setChecked(dl);
  await page.locator('#dir-ul').setChecked(ul);
}

// Starts a test from the page with a real click, as a person would, and
// waits until the host has the session's streams open.
async function startFromPage(page, threads, open = threads) {
  await page.locator('#threads').fill(String(threads));
  await page.locator('#start').click();
  return waitFor(`${open} open streams`, async () => {
    const snap = await env.server.status();
    return snap.state === 'running' && snap.active_streams === open && snap;
  }, 15000);
}

// Stops with a synthetic click: a real one can wait for seconds on a page
// that the driver starves.
async function stopFromPage(page) {
  await page.locator('#stop').dispatchEvent('click');
  await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
}

async function controls(page) {
  return page.evaluate(() => ({
    start: document.getElementById('start').disabled,
    stop: document.getElementById('stop').disabled,
    threads: document.getElementById('threads').disabled,
  }));
}

const IDLE_CONTROLS = { start: false, stop: true, threads: false };
const RUNNING_CONTROLS = { start: true, stop: false, threads: true };

describe('a test run from the console', () => {
  for (const threads of [2, 8]) {
    test(`with ${threads} threads moves data both ways and stops`, { timeout: 60000 }, async () => {
      const page = await openConsole(env.browser, env.server);
      await startFromPage(page, threads);
      const snap = await waitFor('rates in both directions', async () => {
        const s = await env.server.status();
        return s.download_mbps > 0 && s.upload_mbps > 0 && s.elapsed_seconds >= 1.2 && s;
      }, 10000);
      assert.equal(snap.threads, threads);

      // The starved page shows each of these at some moment, not always all at once.
      const seen = new Set();
      const wanted = ['download', 'upload', 'streams', 'elapsed', 'cpu', 'status'];
      await waitFor('the page to show the rates and streams', async () => {
        const v = await page.evaluate(() => ['download-current', 'upload-current', 'stream-state', 'elapsed', 'cpu-total', 'status']
          .map((id) => document.getElementById(id).textContent));
        if (num(v[0]) > 0) seen.add('download');
        if (num(v[1]) > 0) seen.add('upload');
        if (v[2] === `FULL DUPLEX ${threads}/${threads}`) seen.add('streams');
        if (v[3] >= '00:00:01') seen.add('elapsed');
        if (/^\d+\.\d%$/.test(v[4])) seen.add('cpu');
        if (v[5] === '全双工运行中') seen.add('status');
        return seen.size === wanted.length;
      }, 20000).catch(() => assert.fail(`the page never showed: ${wanted.filter((w) => !seen.has(w)).join(', ')}`));
      assert.deepEqual(await controls(page), RUNNING_CONTROLS);
      assert.match(await text(page, 'session-meta'), new RegExp(`^SESSION ${snap.id.slice(0, 10)} · \\d+/${threads} STREAMS · \\d\\d:\\d\\d:\\d\\d$`));
      assert.match(await text(page, 'cpu-cores'), /^CPU0 \d+\.\d%/);
      const shown = await text(page, 'elapsed');
      await waitFor('the elapsed time to run', async () => (await text(page, 'elapsed')) > shown, 5000);
      if (threads === 8) {
        await screenshot(page, 'console-wide-running.png');
        await page.setViewportSize(NARROW);
        await screenshot(page, 'console-narrow-running.png');
        await page.setViewportSize(WIDE);
      }

      await stopFromPage(page);
      const final = await env.server.status();
      await waitFor('the page to show the stop', async () => (await text(page, 'status')) === '已停止', 5000);
      await waitFor('idle controls', async () => {
        const c = await controls(page);
        return c.start === false && c.stop === true && c.threads === false;
      }, 5000);
      assert.equal(await text(page, 'stream-state'), `FULL DUPLEX 0/${threads}`);
      await sleep(700);  // a poll or two later, the final figures still stand
      assert.equal(await text(page, 'download-peak'), final.peak_download_mbps.toFixed(1));
      assert.equal(await text(page, 'upload-average'), final.average_upload_mbps.toFixed(1));
      assert.notEqual(await text(page, 'download-bytes'), '0 B');
      assert.equal(await page.locator('#status').getAttribute('class'), 'status stopped');
      assert.deepEqual(final.events.map((e) => e.type), ['started', 'stopped']);
      assert.deepEqual(page.consoleErrors, []);
    });
  }

  test('a second page joins the running test with streams of its own', { timeout: 60000 }, async () => {
    const first = await openConsole(env.browser, env.server);
    await setDirections(first, true, false);
    const snap = await startFromPage(first, 3);
    const second = await openConsole(env.browser, env.server);
    await waitFor('the second page to open its streams', async () => (await env.server.status()).active_streams === 6, 10000);
    await waitFor('the second page to show the session', async () =>
      (await text(second, 'stream-state')) === 'FULL DUPLEX 3/3' && (await text(second, 'status')) === '全双工运行中');
    assert.equal(await second.locator('#threads').inputValue(), '3');
    assert.deepEqual(await controls(second), RUNNING_CONTROLS);
    assert.match(await text(second, 'session-meta'), new RegExp(`^SESSION ${snap.id.slice(0, 10)} `));

    // Stopping from the second page returns the first to idle through its poll.
    await stopFromPage(second);
    await waitFor('the first page to go idle', async () =>
      (await text(first, 'status')) === '已停止' && JSON.stringify(await controls(first)) === JSON.stringify(IDLE_CONTROLS), 5000);
    assert.deepEqual((await env.server.status()).events.map((e) => e.type), ['started', 'stopped']);
  });

  test('reloading the page mid-test stops it without an interruption', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await startFromPage(page, 2);
    await waitFor('data to flow', async () => (await env.server.status()).download_bytes > 0);
    await sleep(1200);
    await page.reload();
    await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped', 5000);
    await sleep(800);  // past the half second after which a lost link would count
    const snap = await env.server.status();
    assert.deepEqual(snap.events.map((e) => e.type), ['started', 'stopped']);

    // The reloaded page shows the stopped test.
    await waitFor('the stopped test on the page', async () => (await text(page, 'status')) === '已停止', 5000);
    const [bytes, elapsed] = [formatBytes(snap.download_bytes), formatDuration(snap.elapsed_seconds)];
    assert.equal(await text(page, 'download-bytes'), bytes);
    assert.equal(await text(page, 'elapsed'), elapsed);
    assert.notEqual(elapsed, '00:00:00');
    assert.deepEqual(await controls(page), IDLE_CONTROLS);
  });

  test('a cut link gives the interruption and recovery rows', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await startFromPage(page, 2);
    await waitFor('data to flow', async () => {
      const s = await env.server.status();
      return s.download_mbps > 0 && s.upload_mbps > 0;
    });
    // Pull the cable for about a second: the page goes offline, which fails
    // its reconnections and polls, and its open connections are cut.
    await page.context().setOffline(true);
    const cut = Date.now();
    cutConnections(env.server.port);
    await waitFor('the unreachable status', async () => (await text(page, 'status')) === '路由器不可达，等待重连', 3000);
    assert.equal(await page.locator('#status').getAttribute('class'), 'status interrupted');
    await sleep(1200 - (Date.now() - cut));
    await page.context().setOffline(false);
    const snap = await waitFor('the interruption and the recovery', async () => {
      const s = await env.server.status();
      const types = s.events.map((e) => e.type);
      return types.includes('interrupted') && types.includes('resumed') && s.active_streams === 2 && s;
    }, 10000);
    const resumed = snap.events.find((e) => e.type === 'resumed');
    assert.ok(resumed.outage_ms >= 500, `outage of ${resumed.outage_ms} ms`);

    const rows = await waitFor('the timeline rows', async () => {
      const r = await page.evaluate(() => [...document.querySelectorAll('#timeline .log-row')].map((row) => ({
        cls: row.className,
        time: row.querySelector('time').textContent,
        title: row.querySelector('strong').textContent,
        detail: row.querySelector(':scope > div > span')?.textContent ?? '',
        marker: getComputedStyle(row.querySelector('.marker')).backgroundColor,
        color: getComputedStyle(row.querySelector('strong')).color,
      })));
      return r.length >= 2 && r;
    }, 5000);
    const speeds = '中断前 ↓ \\d+\\.\\d Mbps · ↑ \\d+\\.\\d Mbps';
    const time = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/;
    assert.equal(rows[0].cls, 'log-row interrupted');
    assert.equal(rows[0].title, '连接中断');
    assert.match(rows[0].detail, new RegExp(`^${speeds}$`));
    assert.match(rows[0].time, time);
    assert.equal(rows[0].marker, 'rgb(224, 164, 58)');
    assert.equal(rows[0].color, 'rgb(255, 197, 106)');
    assert.equal(rows[1].cls, 'log-row resumed');
    assert.equal(rows[1].title, '连接恢复，继续压测');
    assert.match(rows[1].detail, new RegExp(`^中断持续 (\\d{3} ms|\\d+\\.\\d\\d 秒) · ${speeds}$`));
    assert.equal(rows[1].marker, 'rgb(53, 196, 106)');
    assert.equal(rows[1].color, 'rgb(125, 226, 161)');
    assert.equal(await page.locator('#timeline .empty').count(), 0);
    await waitFor('the page back at full strength', async () => (await text(page, 'stream-state')) === 'FULL DUPLEX 2/2', 5000);
    await screenshot(page, 'console-wide-interrupted.png');
    await stopFromPage(page);
  });

  test('with both direction boxes cleared no stream opens until one is ticked', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await setDirections(page, false, false);
    await startFromPage(page, 3, 0);
    await sleep(1200);
    assert.equal((await env.server.status()).active_streams, 0);
    assert.equal(await text(page, 'stream-state'), 'FULL DUPLEX 0/3');

    // Download only: the keeper opens every stream within its half second, and nothing is uploaded.
    await page.locator('#dir-dl').check();
    await waitFor('three streams', async () => (await env.server.status()).active_streams === 3, 2500);
    await waitFor('download data', async () => (await env.server.status()).download_bytes > 0);
    await sleep(600);
    assert.equal((await env.server.status()).upload_bytes, 0);
    await stopFromPage(page);
  });
});

describe('the thread field', () => {
  // [text typed, threads started and shown]
  const CASES = [['', 4], ['0', 1], ['-3', 1], ['100', 64], ['7.9', 7], ['1e2', 1]];

  test('is clamped to the count that is started', { timeout: 90000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await setDirections(page, false, false);  // no streams: only the count matters here
    for (const [typed, threads] of CASES) {
      await page.locator('#threads').fill(typed);
      await page.locator('#start').click();
      const snap = await waitFor(`a session for "${typed}"`, async () => {
        const s = await env.server.status();
        return s.state === 'running' && s;
      });
      assert.equal(snap.threads, threads, `threads for "${typed}"`);
      assert.equal(await page.locator('#threads').inputValue(), String(threads), `field for "${typed}"`);
      await waitFor('running controls', async () => (await controls(page)).start === true);
      await stopFromPage(page);
      await waitFor('idle controls', async () => (await controls(page)).start === false);
    }
  });
});

describe('a start while a test runs', () => {
  test('adopts the running session from the refusal', { timeout: 60000 }, async () => {
    const context = await env.browser.newContext({ viewport: WIDE });
    await context.clock.install();
    const page = await context.newPage();
    await page.goto(env.server.base + '/');
    await waitFor('the first poll', async () => (await text(page, 'stream-state')) === 'FULL DUPLEX 0/0');
    await page.clock.pauseAt(Date.now() + 1000);  // no timer fires from here on
    await setDirections(page, true, false);

    const res = await env.server.start(2);
    assert.equal(res.status, 200);
    const session = await res.json();
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/test/start'));
    await page.locator('#start').click();
    assert.equal((await answered).status(), 409);

    // Only the poll after the refusal can have adopted the session.
    await waitFor('the page to adopt the session', async () =>
      (await env.server.status()).active_streams === 2 && (await page.locator('#threads').inputValue()) === '2');
    assert.deepEqual(await controls(page), RUNNING_CONTROLS);
    assert.match(await text(page, 'session-meta'), new RegExp(`^SESSION ${session.id.slice(0, 10)} `));
    assert.equal(await page.locator('#status').getAttribute('class'), 'status running');
  });

  test('that fails shows the host\'s refusal as an error', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    // A host that has never run a test, and refuses this start.
    const idle = { state: 'idle', threads: 0, active_streams: 0, elapsed_seconds: 0, download_bytes: 0, upload_bytes: 0, events: null };
    await page.route('**/api/test/status', (route) => route.fulfill({ json: idle }));
    await page.route('**/api/test/start', (route) => route.fulfill({
      status: 400, contentType: 'text/plain; charset=utf-8', body: '{"error":"threads must be between 1 and 64"}\n',
    }));
    await page.locator('#start').click();
    await waitFor('the error status', async () => (await page.locator('#status').getAttribute('class')) === 'status error');
    assert.equal((await text(page, 'status')).trim(), '{"error":"threads must be between 1 and 64"}');
    await sleep(600);  // an idle host leaves the error standing
    assert.equal(await page.locator('#status').getAttribute('class'), 'status error');
    assert.deepEqual(await controls(page), IDLE_CONTROLS);
  });
});

describe('adopting a smaller session', () => {
  test('leaves the streams of the larger one closed', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await setDirections(page, true, false);
    const big = await startFromPage(page, 4);
    // Another console replaces the test by a smaller one.
    await fetch(`${env.server.base}/api/test/stop?id=${big.id}`, { method: 'POST' });
    const res = await env.server.start(2);
    const small = await res.json();
    await waitFor('the page to adopt the smaller session', async () =>
      (await page.locator('#threads').inputValue()) === '2' && (await env.server.status()).active_streams === 2, 5000);
    // Past the reopening delay of the old streams: indexes 2 and 3 stay closed.
    await sleep(1500);
    const snap = await env.server.status();
    assert.equal(snap.id, small.id);
    assert.equal(snap.active_streams, 2);
    assert.equal(await text(page, 'stream-state'), 'FULL DUPLEX 2/2');
  });
});

describe('status answers', () => {
  // Polls are not serialised: an answer can arrive after the page's own stop
  // although its request left before it.
  test('that left before a stop do not bring the stopped test back', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    await setDirections(page, true, false);
    await trackSockets(page);
    let mode = 'pass';
    const held = [];
    await page.route('**/api/test/status', async (route) => {
      if (mode === 'pass') return route.continue();
      if (mode === 'park') return undefined;  // never answered: no newer answer can mend things
      const response = await route.fetch();  // the host's answer now, while the test runs
      held.push(() => route.fulfill({ response }));
    });
    await startFromPage(page, 1);
    mode = 'hold';
    await waitFor('a held answer', async () => held.length > 0, 3000);
    mode = 'pass';
    await stopFromPage(page);
    await waitFor('idle controls', async () => (await controls(page)).start === false, 5000);

    mode = 'park';
    for (const release of held.splice(0)) await release();
    await sleep(400);
    assert.deepEqual(await controls(page), IDLE_CONTROLS);
    assert.equal(await liveSockets(page), 0);
    assert.equal(await text(page, 'status'), '已停止');
  });
});
