// A console page in Chromium running a test on the emulated router while the
// router's server is killed and started again by its init: the page ends its
// test, shows the restart, keeps its figures, and starts a new test.
//
// Driven by tests/router/router_test.py over stdin/stdout: prints "RUNNING"
// once the page's test moves traffic, waits for a line on stdin (the server
// has been killed), then prints one JSON line with what it saw and exits
// non-zero when the page did not recover.
//
// usage: node tests/router/restart.mjs http://GUEST:PORT
import readline from 'node:readline';
import { launchBrowser, openConsole, text, waitFor } from '../web/helpers.mjs';

const base = process.argv[2];
const RESTARTED = '路由器已重启，测试已结束';
const UNREACHABLE = '路由器不可达，等待重连';
const RUNNING = '全双工运行中';
const FIGURES = ['download-bytes', 'upload-bytes', 'elapsed'];

const input = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const status = async () => (await fetch(`${base}/api/test/status`, { signal: AbortSignal.timeout(3000) })).json();
const controls = (page) => page.evaluate(() => ({
  start: document.getElementById('start').disabled,
  stop: document.getElementById('stop').disabled,
  threads: document.getElementById('threads').disabled,
}));
const figures = (page) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent), FIGURES);

async function startFromPage(page, threads) {
  await page.locator('#threads').fill(String(threads));
  await page.locator('#start').click();
  return waitFor(`${threads} open streams`, async () => {
    const snap = await status();
    return snap.state === 'running' && snap.active_streams === threads && snap;
  }, 60000);
}

const browser = await launchBrowser();
const seen = { ok: false };
try {
  const page = await openConsole(browser, { base });
  await page.evaluate(() => {
    window.statusLog = [];
    const el = document.getElementById('status');
    new MutationObserver(() => window.statusLog.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  await startFromPage(page, 2);
  await waitFor('figures on the page', async () => (await text(page, 'download-bytes')) !== '0 B', 60000);
  console.log('RUNNING');
  await input.next();
  const killed = Date.now();
  // The init starts the server again at once, so the page may see it back
  // before a poll finds nobody: the unreachable status is noted, not required.
  await waitFor('the restart on the page', async () => (await text(page, 'status')) === RESTARTED, 30000);
  seen.restart_shown_ms = Date.now() - killed;
  seen.unreachable_seen = (await page.evaluate(() => window.statusLog)).includes(UNREACHABLE);
  seen.controls_after = await controls(page);
  const shown = await figures(page);
  seen.figures_kept = shown[0] !== '0 B';
  seen.stream_state = await text(page, 'stream-state');

  const snap = await startFromPage(page, 2);
  await waitFor('the new test on the page', async () => (await text(page, 'status')) === RUNNING, 30000);
  await page.locator('#stop').dispatchEvent('click');
  const end = await waitFor('the host to stop', async () => {
    const s = await status();
    return s.state === 'stopped' && s;
  }, 20000);
  seen.new_test_events = end.events.map((e) => e.type);
  seen.new_test_same_id = end.id === snap.id;
  seen.page_errors = page.consoleErrors;
  seen.ok = seen.controls_after.start === false && seen.controls_after.stop === true &&
    seen.figures_kept && seen.new_test_same_id && seen.page_errors.length === 0 &&
    JSON.stringify(seen.new_test_events) === '["started","stopped"]';
} catch (err) {
  seen.error = err.message;
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
process.exit(seen.ok ? 0 : 1);
