// Not a test: screenshots of the results panel, wide and narrow, during and
// after a run (two short runs before it fill the history; zandrel-load joins
// the run for real traffic, and the link is cut for about 1.8 s so that the
// chart marks an interruption and its recovery), with the history open, a
// stored result reopened, and a share link opened on a fresh page.
// Needs root (the cut) and zandrel-load beside the server binary.
//
//   node bench/browser/results_shots.mjs      env ZANDREL_BINARY, SHOTS_OUT (a directory; default
//   tests/web/artifacts), or bench/run results-shots
import { spawn } from 'node:child_process';
import path from 'node:path';
import {
  BINARY, NARROW, Server, WIDE, cutConnections, launchBrowser, openConsole, sleep, waitFor,
} from '../../tests/web/helpers.mjs';
import { machineLine, shotsDir } from './common.mjs';

const OUT = shotsDir(process.env.SHOTS_OUT) + '/';
const LOAD = path.join(path.dirname(BINARY), 'zandrel-load');
console.log(machineLine());
const server = await Server.start();
const browser = await launchBrowser();
const shot = async (page, name, full = false) => page.screenshot({ path: OUT + name, fullPage: full });
async function run(page, threads, seconds, dl = true, ul = true) {
  await page.locator('#dir-dl').setChecked(dl);
  await page.locator('#dir-ul').setChecked(ul);
  await page.locator('#threads').fill(String(threads));
  await page.locator('#start').click();
  await waitFor('run', async () => { const s = await server.status(); return s.state === 'running' && s.elapsed_seconds >= seconds; }, 30000);
  await page.locator('#stop').dispatchEvent('click');
  await waitFor('stop', async () => (await server.status()).state === 'stopped');
  await sleep(1500);
}
try {
  const page = await openConsole(browser, server, WIDE);
  await run(page, 2, 4);
  await run(page, 1, 3, true, false);
  await page.locator('#dir-dl').setChecked(true);
  await page.locator('#dir-ul').setChecked(true);
  await page.locator('#threads').fill('4');
  await page.locator('#start').click();
  await waitFor('running', async () => (await server.status()).state === 'running');
  const load = spawn(LOAD, ['--url', server.base, '--join', '--seconds', '30'], { stdio: 'ignore' });
  await sleep(6000);
  // Cut every connection for 1.5 s: the host records an interruption, then the recovery.
  await page.context().setOffline(true);
  load.kill();
  cutConnections(server.port);
  await sleep(1800);
  await page.context().setOffline(false);
  const again = spawn(LOAD, ['--url', server.base, '--join', '--seconds', '30'], { stdio: 'ignore' });
  await sleep(7000);
  await shot(page, 'res-wide-running.png');
  await page.setViewportSize(NARROW);
  await sleep(800);
  await shot(page, 'res-narrow-running.png', true);
  await page.setViewportSize(WIDE);
  await sleep(3000);
  await page.locator('#stop').dispatchEvent('click');
  await waitFor('stop', async () => (await server.status()).state === 'stopped');
  load.kill(); again.kill();
  await sleep(2500);
  await shot(page, 'res-wide-after.png');
  await page.setViewportSize(NARROW);
  await sleep(800);
  await shot(page, 'res-narrow-after.png', true);
  await page.setViewportSize(WIDE);
  await page.locator('.results-head [data-action=history]').click();
  await sleep(500);
  await shot(page, 'res-wide-history.png');
  await page.setViewportSize(NARROW);
  await sleep(800);
  await shot(page, 'res-narrow-history.png', true);
  await page.setViewportSize(WIDE);
  await page.locator('.history-row [data-action=open]').nth(1).click();
  await sleep(800);
  await shot(page, 'res-wide-reopened.png');
  await page.locator('.results-summary [data-action=live]').click();
  await page.locator('.results-head [data-action=share]').click();
  const link = await page.locator('.results-link').inputValue();
  await sleep(300);
  await shot(page, 'res-wide-share.png');
  const fresh = await (await browser.newContext({ viewport: NARROW })).newPage();
  await fresh.goto(link);
  await sleep(1500);
  await shot(fresh, 'res-narrow-shared.png', true);
  console.log(`share link of ${link.length} characters; page errors: ${JSON.stringify(page.consoleErrors)}`);
} finally { await browser.close(); await server.stop(); }
