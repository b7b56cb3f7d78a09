// A host that starts again in the middle of a test, as a service manager
// restarts it: once the host answers without the page's session, the console
// ends its test, keeps the figures it showed, opens no stream any more and
// starts a new test as usual. Status answers that raced the page's start or
// its adoption of a session do not end anything.
//
// Counts come from the server's API and from the page itself, which logs the
// moment of every WebSocket it creates, on the page or in its stream workers
// (refused and failed ones included), and of every text its status element
// shows.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, liveSockets, onPageSockets, openConsole, serverAndBrowser, sleep, startFromPage, text, trackSockets,
  waitFor,
} from './helpers.mjs';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  for (const context of env.browser.contexts()) await context.close();
  // A test that failed between killing the host and starting it again.
  if (env.server.child.exitCode !== null || env.server.child.signalCode !== null) env.server = await Server.start(env.server.port);
  await env.server.stopLive();
});

const RESTARTED = '路由器已重启，测试已结束';
const UNREACHABLE = '路由器不可达，等待重连';
const FIGURES = [
  'download-current', 'download-peak', 'download-average', 'download-bytes',
  'upload-current', 'upload-peak', 'upload-average', 'upload-bytes', 'elapsed',
];

async function controls(page) {
  return page.evaluate(() => ({
    start: document.getElementById('start').disabled,
    stop: document.getElementById('stop').disabled,
    threads: document.getElementById('threads').disabled,
  }));
}

const IDLE_CONTROLS = { start: false, stop: true, threads: false };
const RUNNING_CONTROLS = { start: true, stop: false, threads: true };

const figures = (page) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent), FIGURES);

// From now on, every text the status element shows goes to `statusLog` and
// every WebSocket the page creates to `socketLog`, each with its moment.
async function recordPage(page) {
  await page.evaluate(() => {
    window.statusLog = [];
    const status = document.getElementById('status');
    new MutationObserver(() => window.statusLog.push({ at: performance.now(), text: status.textContent }))
      .observe(status, { childList: true, characterData: true, subtree: true });
    window.socketLog = [];
  });
  await onPageSockets(page, () => window.socketLog.push(performance.now()));
}

const statusTexts = (page) => page.evaluate(() => window.statusLog.map((s) => s.text));
const socketsCreated = (page) => page.evaluate(() => window.socketLog.length);

describe('a host started again mid-test', () => {
  // What the host holds by the time the page reaches it again: nothing, or a
  // session of another console that has already ended.
  const CASES = [
    ['no session', null],
    ['another stopped session', async () => {
      const other = await (await env.server.start(1)).json();
      await fetch(`${env.server.base}/api/test/stop?id=${other.id}`, { method: 'POST' });
    }],
  ];

  for (const [holding, prepare] of CASES) {
    test(`holding ${holding} ends the page's test and a new one starts`, { timeout: 90000 }, async (t) => {
      const page = await openConsole(env.browser, env.server);
      await recordPage(page);
      await trackSockets(page);
      await startFromPage(page, env.server, 2);
      await waitFor('figures on the page', async () => (await text(page, 'download-bytes')) !== '0 B', 20000);

      const port = env.server.port;
      await env.server.kill();
      await waitFor('the unreachable status', async () => (await text(page, 'status')) === UNREACHABLE, 3000);
      const away = (await statusTexts(page)).length;
      const shown = await figures(page);
      const beforeRetries = await socketsCreated(page);
      await waitFor('the page to retry its streams', async () => (await socketsCreated(page)) > beforeRetries, 3000);

      // The page sees the host again only once it holds what the case says.
      if (prepare) await page.route('**/api/test/status', (route) => route.abort());
      env.server = await Server.start(port);
      if (prepare) {
        await prepare();
        await page.unroute('**/api/test/status');
      }
      const answering = Date.now();
      await waitFor('the restart on the page', async () => (await text(page, 'status')) === RESTARTED, 5000);
      const took = Date.now() - answering;
      t.diagnostic(`the page ended its test ${took} ms after the host answered`);
      assert.ok(took < 2000, `the page took ${took} ms after the host answered`);
      assert.equal(await page.locator('#status').getAttribute('class'), 'status stopped');
      assert.deepEqual(await controls(page), IDLE_CONTROLS);
      // The figures stay those of the page's own test; its elapsed time ran
      // on through the outage and stops where the page saw the test end.
      const ending = await figures(page);
      assert.deepEqual(ending.slice(0, -1), shown.slice(0, -1));
      assert.ok(ending.at(-1) >= shown.at(-1), `elapsed ${shown.at(-1)} then ${ending.at(-1)}`);
      assert.equal(await text(page, 'stream-state'), 'FULL DUPLEX 0/2');

      // Several polls, keeper ticks and reopening delays later: no stream was
      // tried, and the page still shows its own test's figures.
      await sleep(2000);
      const [ended, later] = await page.evaluate(() => {
        const at = window.statusLog.find((s) => s.text === '路由器已重启，测试已结束').at;
        return [at, window.socketLog.filter((t) => t > at).length];
      });
      assert.equal(later, 0, 'WebSockets created after the page went idle');
      assert.equal(await liveSockets(page), 0);
      assert.deepEqual(await figures(page), ending);
      const since = (await statusTexts(page)).slice(away);
      assert.deepEqual(since.slice(-1), [RESTARTED]);
      assert.deepEqual(since.filter((t) => t !== UNREACHABLE && t !== RESTARTED), [], 'the status after the host went away');

      const snap = await startFromPage(page, env.server, 2);
      assert.equal(await page.evaluate((t) => window.socketLog.filter((s) => s > t).length, ended), 2);
      await waitFor('the new test on the page', async () =>
        (await text(page, 'status')) === '全双工运行中' &&
        JSON.stringify(await controls(page)) === JSON.stringify(RUNNING_CONTROLS), 10000);
      await page.locator('#stop').dispatchEvent('click');
      await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped', 5000);
      assert.deepEqual((await env.server.status()).events.map((e) => e.type), ['started', 'stopped']);
      assert.equal((await env.server.status()).id, snap.id);
      assert.deepEqual(page.consoleErrors, []);
    });
  }
});

// Brings the host to `state` with no live session: "idle" as a host started
// afresh, "stopped" with an earlier session that has ended.
async function hostAt(state) {
  if (state === 'idle') {
    await env.server.kill();
    env.server = await Server.start(env.server.port);
  } else {
    const earlier = await (await env.server.start(1)).json();
    await fetch(`${env.server.base}/api/test/stop?id=${earlier.id}`, { method: 'POST' });
  }
  assert.equal((await env.server.status()).state, state);
}

describe('a status answer that raced the session', () => {
  // The host answered before the session existed, and the page gets that
  // answer only once it knows the session: it ends nothing.
  const RACES = {
    'the page\'s own start': async (page, held) => {
      await waitFor('a poll before the start', async () => held.length >= 1, 3000);
      const early = held.shift();
      const stale = await early.fetch();
      await page.locator('#threads').fill('2');
      await page.locator('#start').click();
      await waitFor('the streams of the start', async () => (await env.server.status()).active_streams === 2, 15000);
      return [[early, stale]];
    },
    'an adoption': async (page, held) => {
      await waitFor('two polls', async () => held.length >= 2, 3000);
      const [first, second] = held.splice(0, 2);
      const stale = await second.fetch();  // served first, before the session
      assert.equal((await env.server.start(2)).status, 200);
      await first.fulfill({ response: await first.fetch() });
      await waitFor('the page to adopt the session', async () => (await controls(page)).start === true, 3000);
      return [[second, stale]];
    },
  };
  // [the race, the host's state before the session]
  const CASES = [['the page\'s own start', 'idle'], ['an adoption', 'idle'], ['an adoption', 'stopped']];

  for (const [race, state] of CASES) {
    test(`showing "${state}", after ${race}`, { timeout: 60000 }, async () => {
      await hostAt(state);
      const page = await openConsole(env.browser, env.server);
      await page.locator('#dir-ul').setChecked(false);  // download only: a lighter page
      await recordPage(page);
      let holding = true;
      const held = [];
      await page.route('**/api/test/status', (route) => (holding ? held.push(route) : route.continue()));

      const late = await RACES[race](page, held);
      for (const [route, response] of late) await route.fulfill({ response });
      await sleep(300);
      holding = false;
      for (const route of held.splice(0)) await route.continue();

      await waitFor('the running status', async () => (await text(page, 'status')) === '全双工运行中', 5000);
      await sleep(1000);
      const texts = await statusTexts(page);
      assert.deepEqual(texts.slice(texts.indexOf('全双工运行中')).filter((t) => t !== '全双工运行中'), [],
        'the page left its test');
      assert.deepEqual(await controls(page), RUNNING_CONTROLS);
      const snap = await env.server.status();
      assert.equal(snap.state, 'running');
      assert.equal(snap.active_streams, 2);
      assert.deepEqual(snap.events.map((e) => e.type), ['started']);
    });
  }
});
