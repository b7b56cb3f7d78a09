// Not a test: screenshots of the console in both languages and both themes,
// wide (1280 x 800) and narrow (390 x 844, the whole page), after a short
// 4-thread loopback run whose connections were cut once for about 1.8 s, so
// that the timeline holds an interruption and its recovery and the chart
// marks them; the host is told to stop. The language and theme are set with
// the page's own switches.
// Needs root (the cut).
//
//   node tests/web/theme_shots.mjs      env ZANDREL_BINARY, SHOTS_OUT (a directory; default
//   tests/web/artifacts)
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, NARROW, Server, WIDE, cutConnections, launchBrowser, openConsole, sleep, waitFor,
} from './helpers.mjs';

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(143));

const OUT = path.resolve(process.env.SHOTS_OUT || ARTIFACTS);
fs.mkdirSync(OUT, { recursive: true });
const server = await Server.start();
const browser = await launchBrowser();
try {
  const page = await openConsole(browser, server, WIDE);
  await page.locator('#threads').fill('4');
  await page.locator('#start').click();
  await waitFor('running', async () => (await server.status()).state === 'running');
  await sleep(4000);
  await page.context().setOffline(true);
  cutConnections(server.port);
  await sleep(1800);
  await page.context().setOffline(false);
  await sleep(5000);
  // Stopped at the host: under Playwright a page moving data may answer no
  // driver call for long; its next poll shows the stop.
  const { id } = await server.status();
  await fetch(`${server.base}/api/test/stop?id=${encodeURIComponent(id)}`, { method: 'POST' });
  await waitFor('stop', async () => (await server.status()).state === 'stopped');
  await sleep(2500);
  for (const lang of ['zh', 'en']) {
    await page.locator('.lang-switch').selectOption(lang);
    for (const theme of ['dark', 'light']) {
      await page.locator('.theme-switch').selectOption(theme);
      await page.setViewportSize(WIDE);
      await sleep(600);
      await page.screenshot({ path: path.join(OUT, `theme-${theme}-${lang}-wide.png`) });
      await page.setViewportSize(NARROW);
      await sleep(600);
      await page.screenshot({ path: path.join(OUT, `theme-${theme}-${lang}-narrow.png`), fullPage: true });
    }
  }
  console.log(`page errors: ${JSON.stringify(page.consoleErrors)}`);
} finally {
  await browser.close();
  await server.stop();
}
