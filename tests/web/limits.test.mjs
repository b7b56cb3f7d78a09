// The line that says what limited each direction, against the real server
// on unshaped loopback: the browser is the bottleneck there, so after a few
// seconds the host judges the download "client" and the page says so, with
// its hint, and keeps saying it once the test has stopped. With the CPUs
// the server and the browser run on kept busy, the verdict is a CPU's,
// never the link's: on loopback there is none.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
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

// The last two CPUs this process may run on (or the one it has).
function lastTwoCpus() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)?.[1] ?? '';
  const cpus = list.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return cpus.slice(-2);
}

// Every thread of pid and of its descendants onto cpus.
function pinTree(pid, cpus) {
  let kids = [];
  try {
    kids = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch { /* none */ }
  execFileSync('taskset', ['-a', '-p', '-c', cpus.join(','), String(pid)], { stdio: 'ignore' });
  for (const kid of kids) pinTree(Number(kid), cpus);
}

const hasTaskset = (() => {
  try { execFileSync('sh', ['-c', 'command -v taskset && command -v timeout'], { stdio: 'ignore' }); return true; } catch { return false; }
})();

test('on loopback with the CPUs saturated neither way is limited by the link', { timeout: 90000, skip: hasTaskset ? false : 'needs taskset and timeout' }, async () => {
  const cpus = lastTwoCpus();
  const page = await openConsole(env.browser, env.server);  // its renderer is a descendant too
  pinTree(env.server.pid, cpus);
  pinTree(env.browser.bare.child.pid, cpus);
  // One loop a CPU, each in a process group of its own, ended with the
  // test (the whole group) and by itself after 40 s.
  const loops = cpus.map((cpu) => spawn('timeout', ['40', 'taskset', '-c', String(cpu), 'sh', '-c', 'while :; do :; done'],
    { stdio: 'ignore', detached: true }));
  const endLoops = () => {
    for (const loop of loops) try { process.kill(-loop.pid, 'SIGKILL'); } catch { /* gone */ }
  };
  process.once('exit', endLoops);
  try {
    await page.locator('#threads').fill('4');
    await page.locator('#start').click();
    const snap = await waitFor('both verdicts over 6 s', async () => {
      const s = await env.server.status();
      return s.limited_by?.download && s.limited_by?.upload && s.elapsed_seconds >= 6 && s;
    }, 40000);
    console.log(`CPUs ${cpus.join(',')} saturated: ${JSON.stringify(snap.limited_by)}`);
    for (const way of ['download', 'upload']) assert.notEqual(snap.limited_by[way].verdict, 'link', way);
    const shown = await waitFor('the line', async () => {
      const l = await line(page);
      return !l.hidden && l.items.length === 2 && l;
    }, 15000);
    for (const item of shown.items) assert.doesNotMatch(item, /链路/);
  } finally {
    endLoops();
  }
  await page.locator('#stop').dispatchEvent('click');
  await waitFor('the host to stop', async () => (await env.server.status()).state === 'stopped');
});
