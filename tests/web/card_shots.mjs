// Not a test: screenshots of the result card, wide (1280x800) and narrow
// (390x844), after a test the page stopped at its 10 s length, of a share
// link opened on a fresh page, and of the page a few seconds after its host
// was killed mid-test.
//
//   node tests/web/card_shots.mjs [OUT]      OUT: a directory (default tests/web/artifacts)
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, NARROW, Server, WIDE, launchBrowser, openConsole, sleep, waitFor } from './helpers.mjs';

const OUT = path.resolve(process.argv[2] || ARTIFACTS);
fs.mkdirSync(OUT, { recursive: true });
const server = await Server.start();
const browser = await launchBrowser();
const shot = (page, name, fullPage = false) => page.screenshot({ path: path.join(OUT, name), fullPage });
try {
  const page = await openConsole(browser, server, WIDE);
  await page.locator('.test-length').selectOption('10');
  await page.locator('#threads').fill('2');
  await page.locator('#start').click();
  await waitFor('the host to stop by itself', async () => (await server.status()).state === 'stopped', 30000);
  await sleep(3000);  // the series read, late probes landed
  await shot(page, 'card-wide-after.png');
  await page.setViewportSize(NARROW);
  await sleep(800);
  await shot(page, 'card-narrow-after.png', true);
  await page.setViewportSize(WIDE);
  await page.locator('.results-head [data-action=share]').click();
  const link = await page.locator('.results-link').inputValue();
  const fresh = await (await browser.newContext({ viewport: WIDE })).newPage();
  await fresh.goto(link);
  await sleep(1500);
  await shot(fresh, 'card-wide-shared.png');
  await fresh.setViewportSize(NARROW);
  await sleep(800);
  await shot(fresh, 'card-narrow-shared.png', true);
  await page.locator('.test-length').selectOption('0');
  await page.locator('#start').click();
  await waitFor('a running test', async () => (await server.status()).elapsed_seconds >= 3, 15000);
  await server.kill();
  await sleep(4000);
  await shot(page, 'card-wide-unreachable.png');
  await page.setViewportSize(NARROW);
  await sleep(800);
  await shot(page, 'card-narrow-unreachable.png', true);
  console.log(`page errors: ${JSON.stringify(page.consoleErrors)}`);
} finally {
  await browser.close();
  await server.stop();
}
