// The line that says what limited each direction, against the real server
// on unshaped loopback: the browser is the bottleneck there, so after a few
// seconds the host judges the download "client" and the page says so, with
// its hint, and keeps saying it once the test has stopped.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { openConsole, serverAndBrowser, sleep, waitFor } from './helpers.mjs';

const env = serverAndBrowser({ bare: true });

afterEach(async () => {
  await env.server.stopLive();
  for (const context of env.browser.contexts()) await context.close();
});

const line = (page) => page.evaluate(() => {
  const el = document.querySelector('.limit-line');
  return { hidden: el.hidden, items: [...el.querySelectorAll('.limit-item')].map((i) => i.textContent),
    hint: el.querySelector('.limit-hint').hidden ? '' : el.querySelector('.limit-hint').textContent };
});

test('an unshaped loopback run is limited by the browser, and the page says so', { timeout: 60000 }, async () => {
  const page = await openConsole(env.browser, env.server);
  assert.deepEqual(await line(page), { hidden: true, items: [], hint: '' });
  await page.locator('#dir-ul').setChecked(false);
  await page.locator('#threads').fill('4');
  await page.locator('#start').click();

  const snap = await waitFor('the host\'s verdict', async () => {
    const s = await env.server.status();
    return s.limited_by && s.limited_by.download && s;
  }, 20000);
  assert.equal(snap.limited_by.download.verdict, 'client');
  assert.equal(snap.limited_by.upload, undefined, 'no verdict for a direction not tested');

  // The starved page is read every 100 ms, not waited on.
  const shown = await waitFor('the line', async () => {
    const l = await line(page);
    return !l.hidden && l.items.length > 0 && l;
  }, 15000);
  assert.equal(shown.items.length, 1);
  assert.match(shown.items[0], /^下行 受限于本机浏览器( \d{1,3}%)?$/);
  assert.match(shown.hint, /线程数.*设备.*zandrel-load/);

  await page.locator('#stop').dispatchEvent('click');
  await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
  await sleep(700);
  const after = await line(page);
  assert.equal(after.hidden, false, 'the line stays after the test');
  assert.match(after.items[0], /^下行 受限于本机浏览器/);
  assert.deepEqual(page.consoleErrors, []);
});
