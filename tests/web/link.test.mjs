// The client's own link in the status bar, from the real server's /api/link:
// on loopback the host's reason, and (as root) through a bridge of two veth
// ports with the browser behind the second, that port and its speed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { BINARY, openConsole, serverAndBrowser, waitFor } from './helpers.mjs';
import { BareBrowser, shapedLinkUnsupported } from './netns.mjs';

describe('the link line on loopback', () => {
  const env = serverAndBrowser();

  test('shows the host\'s reason in a muted line, its title the reason', { timeout: 30000 }, async () => {
    const record = await (await fetch(env.server.base + '/api/link')).json();
    assert.match(record.reason, /loopback/);
    const page = await openConsole(env.browser, env.server);
    try {
      const line = page.locator('.statusbar > .client-link');
      await waitFor('the link line', async () => (await line.textContent()) !== '');
      assert.equal(await line.textContent(), '链路未知：' + record.reason);
      assert.equal(await line.getAttribute('title'), record.reason);
      assert.ok((await line.getAttribute('class')).split(' ').includes('link-muted'));
      // Beside the client line, and in the page's other language after the switch.
      assert.equal(await page.evaluate(() => document.querySelector('#client-address').nextElementSibling.className), 'client-link link-muted');
      await page.locator('.lang-switch').selectOption('en');
      assert.equal(await line.textContent(), 'link unknown: ' + record.reason);
      assert.deepEqual(page.consoleErrors, []);
    } finally {
      await page.context().close();
    }
  });
});

// A bridge in the host's namespace with two veth ports, p1 and p2; the
// browser's namespace sits behind p2, a third one behind p1.
const ADDR = { host: '10.215.0.1', client: '10.215.0.2', other: '10.215.0.3' };
const PORT = 8764;

describe('the link line behind a bridge port', { skip: shapedLinkUnsupported() ?? false }, () => {
  const tag = `zl${process.pid}`;
  const ns = { host: `${tag}h`, client: `${tag}c`, other: `${tag}o` };
  const made = { server: null, browser: null };
  const ip = (...args) => {
    const r = spawnSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr}`);
  };
  const cleanUp = () => {
    for (const name of Object.values(ns)) spawnSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
  };
  process.on('exit', () => {
    if (made.server) made.server.kill('SIGKILL');
    cleanUp();
  });

  before(async () => {
    for (const name of Object.values(ns)) ip('netns', 'add', name);
    ip('-n', ns.host, 'link', 'add', 'br0', 'type', 'bridge');
    for (const [port, peer, addr] of [['p1', ns.other, ADDR.other], ['p2', ns.client, ADDR.client]]) {
      ip('link', 'add', port, 'netns', ns.host, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', peer);
      ip('-n', ns.host, 'link', 'set', port, 'master', 'br0');
      ip('-n', ns.host, 'link', 'set', port, 'up');
      ip('-n', peer, 'addr', 'add', `${addr}/24`, 'dev', 'eth0');
      ip('-n', peer, 'link', 'set', 'eth0', 'up');
      ip('-n', peer, 'link', 'set', 'lo', 'up');
    }
    ip('-n', ns.host, 'addr', 'add', `${ADDR.host}/24`, 'dev', 'br0');
    ip('-n', ns.host, 'link', 'set', 'br0', 'up');
    ip('-n', ns.host, 'link', 'set', 'lo', 'up');
    made.server = spawn('ip', ['netns', 'exec', ns.host, BINARY], { env: { ...process.env, APP_PORT_WEB: String(PORT) }, stdio: 'ignore' });
    await waitFor('the server in its namespace', () => spawnSync('ip', ['netns', 'exec', ns.client, 'bash', '-c',
      `exec 3<>/dev/tcp/${ADDR.host}/${PORT}`], { stdio: 'ignore' }).status === 0, 10000);
    made.browser = await BareBrowser.launch(['ip', 'netns', 'exec', ns.client]);
  });

  after(async () => {
    await made.browser?.close();
    if (made.server && made.server.exitCode === null) {
      const exited = new Promise((resolve) => made.server.once('exit', resolve));
      made.server.kill('SIGKILL');
      await exited;
    }
    made.server = null;
    cleanUp();
  });

  test('names the port the browser is behind and its speed', { timeout: 30000 }, async () => {
    const browser = made.browser;
    await browser.navigate(`http://${ADDR.host}:${PORT}/`);
    const line = () => browser.evaluate("document.querySelector('.statusbar > .client-link')?.textContent ?? ''");
    await waitFor('the link line', async () => (await line()) !== '', 10000);
    assert.equal(await line(), 'p2 · 10000 Mbit/s 全双工');
    assert.equal(await browser.evaluate("document.querySelector('.statusbar > .client-link').title").then((t) => t.endsWith(' · br0 → p2')), true);
  });
});
