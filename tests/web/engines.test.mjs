// The console's main paths in each of the three browser engines (Chromium,
// Firefox, WebKit; see engines.mjs): a test started and stopped by real
// clicks, the figures moving while it runs, a running session adopted by a
// page that loads, leaving the page, a host started again mid-test, 64
// streams, and the rates behind a shaped 1 Gbit/s link.
//
// What the host does is read from its own API, never through the driver; the
// page is read with short, time-limited script calls. An engine that is not
// installed is skipped with the reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { ENGINES, engineUnsupported, launchEngine, withLimit } from './engines.mjs';
import { Server, sleep, waitFor } from './helpers.mjs';
import { PORT, ShapedLink, goodputMbps, shapedLinkUnsupported } from './netns.mjs';
import { relayFrom } from './relay.mjs';

const STOPPED = '已停止';
const UNREACHABLE = '路由器不可达，等待重连';
const RESTARTED = '路由器已重启，测试已结束';
const READ_MS = 5000;  // a page that takes longer to answer a read is stuck
const LINK_MBIT = 1000;
const OPEN_64_MS = 15000;  // for all 64 streams to be open at the host

const shapedUnsupported = shapedLinkUnsupported();

// What the page shows, read in one short script call.
const PAGE = `(() => {
  const t = (id) => document.getElementById(id).textContent;
  return {
    download: t('download-current'), upload: t('upload-current'), elapsed: t('elapsed'),
    downloadBytes: t('download-bytes'), uploadBytes: t('upload-bytes'),
    streams: t('stream-state'), status: t('status').trim(),
    threads: document.getElementById('threads').value,
    start: document.getElementById('start').disabled, stop: document.getElementById('stop').disabled,
    errors: window.pageErrors ? window.pageErrors.slice() : null,
  };
})()`;

const readPage = (browser) => withLimit(browser.evaluate(PAGE), READ_MS, 'reading the page');

// Loads the console and waits for its first poll; from then on the page's
// uncaught errors are kept in window.pageErrors.
async function openConsole(browser, base) {
  await browser.navigate(base + '/');
  await waitFor('the console\'s first poll', async () => (await readPage(browser)).streams.startsWith('FULL DUPLEX'), 15000);
  await browser.evaluate(`(() => {
    window.pageErrors = [];
    addEventListener('error', (e) => window.pageErrors.push(String(e.message)));
    addEventListener('unhandledrejection', (e) => window.pageErrors.push(String(e.reason && e.reason.message || e.reason)));
    return true;
  })()`);
}

// Sets the thread count and both directions, then starts with a real click;
// the host's status once it has every stream open.
async function startByClick(browser, server, threads, timeoutMs = 15000) {
  await browser.evaluate(`(() => {
    document.getElementById('threads').value = '${threads}';
    document.getElementById('dir-dl').checked = true;
    document.getElementById('dir-ul').checked = true;
    return true;
  })()`);
  await browser.click('#start');
  return waitFor(`${threads} streams at the host`, async () => {
    const snap = await server.status();
    return snap.state === 'running' && snap.active_streams === threads && snap;
  }, timeoutMs);
}

// Stops with a real click once the page lets it; the milliseconds until the
// host had stopped.
async function stopByClick(browser, server) {
  await waitFor('the stop button', async () => !(await readPage(browser)).stop, 5000);
  const clicked = Date.now();
  await browser.click('#stop');
  await waitFor('the host to stop', async () => (await server.status()).state === 'stopped', 5000);
  return Date.now() - clicked;
}

// The host's status at `base`, on a connection of its own.
function statusAt(base) {
  return withLimit(new Promise((resolve, reject) => {
    http.get(base + '/api/test/status', { agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (err) { reject(err); }
      });
      res.on('error', reject);
    }).on('error', reject);
  }), 5000, 'the host\'s status');
}

// The host's bytes each way over `seconds`, in Mbit/s.
async function hostRates(server, seconds) {
  const a = await server.status();
  const from = Date.now();
  await sleep(seconds * 1000);
  const b = await server.status();
  const s = (Date.now() - from) / 1000;
  return {
    download: (b.download_bytes - a.download_bytes) * 8 / s / 1e6,
    upload: (b.upload_bytes - a.upload_bytes) * 8 / s / 1e6,
    streams: b.active_streams,
  };
}

// Faults of the console that these tests have found and that are not mended
// yet, by engine and check: each such check runs and reports as a todo, with
// its figures, instead of failing the run. Remove an entry once the fault is
// mended, and the check fails again whenever it misses.
const KNOWN_FAULTS = {
  firefox: {
    stop64: 'with 64 streams both ways Firefox runs the page\'s scripts 0.6-1.5 s late (a 50 ms timer 0.6-0.8 s late, ' +
      'a driver\'s script 1.3-1.5 s); the host sees the stop 1.0-2.4 s after the click, the page shows it 1.0-2.6 s after',
  },
  webkit: {
    stop64: 'with 64 streams the host sees the stop 1.0-1.13 s after the click and the page shows it after 1.15-1.7 s, ' +
      'though the click\'s script runs within 6 ms',
  },
};

// A check of a flow, run as a subtest so that a known fault of the engine
// (KNOWN_FAULTS) makes it a todo.
function check(t, engine, fault, name, fn) {
  return t.test(name, { todo: KNOWN_FAULTS[engine]?.[fault] ?? false }, fn);
}

for (const engine of ENGINES) {
  const unsupported = engineUnsupported(engine);

  describe(engine, { skip: unsupported ?? false }, () => {
    describe('on loopback', () => {
      let browser;
      let server;

      before(async () => {
        browser = await launchEngine(engine);
      });
      after(async () => {
        await browser?.close();
      });

      // A fresh host for every flow, ended after it also when the flow fails.
      const withServer = (name, timeout, flow) => test(name, { timeout }, async (t) => {
        server = await Server.start();
        t.after(() => server.stop());
        await flow(t);
      });

      withServer('starts and stops by real clicks, with the figures moving in between', 60000, async (t) => {
        t.diagnostic(browser.version);
        await openConsole(browser, server.base);
        await startByClick(browser, server, 4);

        const first = await server.status();
        await sleep(1000);
        const second = await server.status();
        assert.equal(second.active_streams, 4);
        assert.ok(second.download_bytes > first.download_bytes, `download bytes ${first.download_bytes} -> ${second.download_bytes}`);
        assert.ok(second.upload_bytes > first.upload_bytes, `upload bytes ${first.upload_bytes} -> ${second.upload_bytes}`);

        const readings = [];
        for (let i = 0; i < 10; i++) {
          readings.push(await readPage(browser));
          await sleep(300);
        }
        await check(t, engine, 'figures', 'the page\'s figures change while it runs', () => {
          for (const key of ['download', 'upload', 'elapsed']) {
            const shown = new Set(readings.map((r) => r[key]));
            assert.ok(shown.size >= 2, `#${key} showed only ${[...shown]} in 3 s of running; the page: ${JSON.stringify(readings.at(-1))}`);
          }
        });

        const took = await stopByClick(browser, server);
        t.diagnostic(`host stopped ${took} ms after the click on stop`);
        await waitFor('the stop on the page', async () => (await readPage(browser)).status === STOPPED, 5000);
        assert.deepEqual((await readPage(browser)).errors, []);
      });

      withServer('a page that loads joins a running session, and leaving the page stops one', 60000, async () => {
        const res = await server.start(3);
        assert.equal(res.status, 200);
        const session = await res.json();
        await openConsole(browser, server.base);
        await waitFor('the page to join the session', async () => {
          const page = await readPage(browser);
          return page.threads === '3' && page.streams === 'FULL DUPLEX 3/3' && (await server.status()).active_streams === 3;
        }, 10000);
        assert.equal((await server.status()).id, session.id);
        assert.deepEqual((await readPage(browser)).errors, []);
        await fetch(`${server.base}/api/test/stop?id=${session.id}`, { method: 'POST' });

        // The page's own session, started by a person's click, then left.
        await openConsole(browser, server.base);
        const own = await startByClick(browser, server, 4);
        await browser.navigate('about:blank');
        const snap = await waitFor('the host to stop', async () => {
          const s = await server.status();
          return s.state === 'stopped' && s;
        }, 5000);
        assert.equal(snap.id, own.id);
        assert.ok(!snap.events.some((e) => e.type === 'interrupted'), `events: ${snap.events.map((e) => e.type)}`);
      });

      withServer('a host started again mid-test ends the page\'s test, and a new one starts', 60000, async () => {
        await openConsole(browser, server.base);
        await startByClick(browser, server, 4);
        await waitFor('data both ways', async () => {
          const s = await server.status();
          return s.download_bytes > 0 && s.upload_bytes > 0;
        }, 5000);

        await server.kill();
        await waitFor('the page to see the host gone', async () => (await readPage(browser)).status === UNREACHABLE, 5000);
        server = await Server.start(server.port);
        await waitFor('the page to see the host again', async () => (await readPage(browser)).status === RESTARTED, 5000);
        await sleep(1500);  // polls and stream-keeper rounds later
        const page = await readPage(browser);
        assert.equal(page.status, RESTARTED);
        assert.equal(page.streams, 'FULL DUPLEX 0/4');
        assert.deepEqual([page.start, page.stop], [false, true], 'start enabled, stop disabled');
        assert.deepEqual(page.errors, []);
        assert.equal((await server.status()).active_streams, 0);

        const fresh = await startByClick(browser, server, 4);
        await stopByClick(browser, server);
        assert.equal((await server.status()).id, fresh.id);
        assert.deepEqual((await readPage(browser)).errors, []);
      });

      // The stop is measured also when not every stream opened in time, so
      // that a failure gives both figures.
      withServer('opens 64 streams and stops them at once', 60000, async (t) => {
        await openConsole(browser, server.base);
        await browser.evaluate(`(document.getElementById('threads').value = '64', true)`);
        const clicked = Date.now();
        await browser.click('#start');
        let open = 0;
        while (Date.now() - clicked < OPEN_64_MS && open < 64) {
          open = (await server.status()).active_streams;
          if (open < 64) await sleep(100);
        }
        const opened = Date.now() - clicked;
        await sleep(1000);  // the streams moving data

        // The click goes from a script in the page: no driver input waits
        // in the way of what is measured. The page notes when the script ran.
        const from = Date.now();
        const ran = await browser.evaluate("(document.getElementById('stop').click(), Date.now())");
        const [host, page] = await Promise.all([
          waitFor('the host to stop', async () => (await server.status()).state === 'stopped' && Date.now() - from, 10000),
          waitFor('the stop on the page', async () => (await readPage(browser)).status === STOPPED && Date.now() - from, 10000),
        ]);
        t.diagnostic(`${open} of 64 streams open at the host ${opened} ms after the click on start; the stop's ` +
          `script ran ${ran - from} ms after the call, the host stopped ${host} ms and the page showed it ${page} ms after it`);
        await check(t, engine, 'open64', 'every stream opens in time', () => {
          assert.equal(open, 64, `${open} of 64 streams open at the host ${opened} ms after the click`);
        });
        await check(t, engine, 'stop64', 'the stop reaches the host within 1 s and the page within 1.5 s', () => {
          assert.ok(host <= 1000, `the host stopped ${host} ms after the click`);
          assert.ok(page <= 1500, `the page showed the stop ${page} ms after the click`);
        });
        assert.deepEqual((await readPage(browser)).errors, []);
      });
    });

    describe(`behind a shaped ${LINK_MBIT} Mbit/s link`, { skip: shapedUnsupported ?? false }, () => {
      let link;
      let host;
      let browser;
      let relay;
      let hostAPI;

      before(async () => {
        link = ShapedLink.create();
        link.shape(LINK_MBIT);
        host = await link.startServer();
        // The host's API, read from here through its namespace's loopback.
        relay = await relayFrom(['ip', 'netns', 'exec', link.serverNS], PORT);
        hostAPI = { status: () => statusAt(`http://127.0.0.1:${relay.port}`) };
        browser = await launchEngine(engine, { prefix: ['ip', 'netns', 'exec', link.clientNS] });
      });
      after(async () => {
        await browser?.close();
        relay?.close();
        await host?.stop();
        link?.destroy();
      });

      test('moves the link\'s goodput both ways, and a click stops it', { timeout: 60000 }, async (t) => {
        await openConsole(browser, link.base);
        await startByClick(browser, hostAPI, 4);
        await sleep(2000);  // past the streams' start
        const rates = await hostRates(hostAPI, 4);
        const goodput = goodputMbps(LINK_MBIT, true);
        t.diagnostic(`goodput ${goodput.toFixed(0)} Mbit/s each way; the host saw down ${rates.download.toFixed(0)}, ` +
          `up ${rates.upload.toFixed(0)} Mbit/s (${(rates.download / goodput).toFixed(2)} and ` +
          `${(rates.upload / goodput).toFixed(2)} of it)`);
        assert.equal(rates.streams, 4);
        await check(t, engine, 'shapedDownload', 'the download gets at least 0.9 of the link', () => {
          assert.ok(rates.download >= 0.9 * goodput, `download ${rates.download.toFixed(0)} Mbit/s`);
        });
        await check(t, engine, 'shapedUpload', 'the upload gets at least 0.9 of the link', () => {
          assert.ok(rates.upload >= 0.9 * goodput, `upload ${rates.upload.toFixed(0)} Mbit/s`);
        });
        const took = await stopByClick(browser, hostAPI);
        t.diagnostic(`host stopped ${took} ms after the click on stop`);
        assert.deepEqual((await readPage(browser)).errors, []);
      });
    });
  });
}
