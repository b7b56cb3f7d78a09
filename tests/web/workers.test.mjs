// The console's streams in its stream workers: every socket lives in a
// worker, the bytes the workers count agree with the host's, and a page that
// cannot make workers runs its own sockets and still stops its test when it
// is left.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, serverAndBrowser, sleep, startFromPage, text, trackSockets, waitFor } from './helpers.mjs';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const MiB = 1024 * 1024;

// The page's own counts: the bytes its workers received and sent, as the
// sockets reported them on closing.
async function countPageBytes(page) {
  await page.evaluate(async () => {
    const { StreamWorkers } = await import('/js/streams.js');
    const heard = StreamWorkers.prototype.heard;
    StreamWorkers.prototype.heard = function (entry, msg) {
      window.streamPool = this;
      return heard.call(this, entry, msg);
    };
  });
}

describe('stream workers', () => {
  test('carry every stream, and their byte counts agree with the host\'s', { timeout: 60000 }, async () => {
    const threads = 3;
    const page = await openConsole(env.browser, env.server);
    await trackSockets(page);
    await countPageBytes(page);
    await startFromPage(page, env.server, threads);
    await waitFor('data both ways', async () => {
      const s = await env.server.status();
      return s.download_bytes > 16 * MiB && s.upload_bytes > 16 * MiB;
    }, 30000);
    assert.deepEqual(await page.evaluate(() => window.pageSockets.map((s) => !(s instanceof WebSocket))),
      [true, true, true], 'no socket on the page itself');
    assert.equal(page.workers().length, threads, 'a worker for each stream');
    assert.equal(await text(page, 'stream-state'), `FULL DUPLEX ${threads}/${threads}`);

    await page.locator('#stop').dispatchEvent('click');
    await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
    await waitFor('every socket closed on the page', async () =>
      page.evaluate(() => window.pageSockets.every((s) => s.readyState === 3)), 5000);
    await sleep(300);  // the host's last counts of the closed streams
    const snap = await env.server.status();
    const [received, sent] = await page.evaluate(() => [window.streamPool.received, window.streamPool.sent]);
    // What was in flight when the sockets closed: a few 4 MiB messages and the
    // socket buffers of each stream at most.
    const slack = threads * 32 * MiB;
    const report = JSON.stringify({ received, sent, download: snap.download_bytes, upload: snap.upload_bytes });
    assert.ok(received > 0 && received <= snap.download_bytes && snap.download_bytes - received <= slack, report);
    assert.ok(snap.upload_bytes > 0 && snap.upload_bytes <= sent && sent - snap.upload_bytes <= slack, report);
    assert.deepEqual(snap.events.map((e) => e.type), ['started', 'stopped']);
    assert.deepEqual(page.consoleErrors, []);
  });

  test('where none can be made the page runs its own sockets and a reload still stops the test', { timeout: 60000 }, async () => {
    const context = await env.browser.newContext();
    await context.addInitScript(() => {
      window.Worker = class { constructor() { throw new TypeError('no workers here'); } };
    });
    const page = await context.newPage();
    await page.goto(env.server.base + '/');
    await trackSockets(page);
    await startFromPage(page, env.server, 2);
    assert.deepEqual(await page.evaluate(() => window.pageSockets.map((s) => s instanceof WebSocket)), [true, true]);
    assert.equal(page.workers().length, 0);
    await waitFor('data both ways', async () => {
      const s = await env.server.status();
      return s.download_bytes > 0 && s.upload_bytes > 0;
    });
    await sleep(800);
    await page.reload();
    await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped', 5000);
    await sleep(800);  // past the half second after which a lost link would count
    assert.deepEqual((await env.server.status()).events.map((e) => e.type), ['started', 'stopped']);
  });
});
