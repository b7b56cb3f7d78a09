// Screenshots of the console's responsiveness strip, and its figures, during
// a test and after it: on loopback, and (as root) behind a shaped link with a
// large and a small queue. Not a test: run by hand,
//   node tests/web/rpm_shots.mjs [OUT_DIR]
// Chromium runs with no driver attached (DevTools pipe, Page, Runtime and
// Emulation only), so the page moves data at its own pace.
//
// The shaped link: client, router and server namespaces; the router forwards
// and shapes its egress both ways with tbf (a queue on a sender's own egress
// never fills). The kernel's default congestion control (BBR) keeps a deep
// queue nearly empty and the namespaces may not change their default, so the
// client's and the server's routes carry "congctl cubic": every connection of
// Chromium and of the server through the link runs CUBIC.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BINARY, Server, sleep, waitFor } from './helpers.mjs';
import { BareBrowser } from './netns.mjs';

const OUT = path.resolve(process.argv[2] || 'tests/web/artifacts');
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 390, height: 844 };
const THREADS = 4;
const RUN_SECONDS = 20;

const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

const namespaces = new Set();
process.on('exit', () => {
  for (const ns of namespaces) spawnSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
});

async function view(browser, size) {
  await browser.send('Emulation.setDeviceMetricsOverride',
    { width: size.width, height: size.height, deviceScaleFactor: 1, mobile: false }, browser.sessionId);
  await sleep(300);
}

async function shot(browser, size, name) {
  await view(browser, size);
  const { data } = await browser.send('Page.captureScreenshot', { format: 'png' }, browser.sessionId);
  fs.mkdirSync(OUT, { recursive: true });
  fs.writeFileSync(path.join(OUT, name), Buffer.from(data, 'base64'));
  console.log(`  wrote ${path.join(OUT, name)}`);
}

const PAGE_FIGURES = `(() => ({
  rpm: window.zandrelResponsiveness,
  down: document.getElementById('download-current').textContent,
  up: document.getElementById('upload-current').textContent,
  downAvg: document.getElementById('download-average').textContent,
  upAvg: document.getElementById('upload-average').textContent,
  streams: document.getElementById('stream-state').textContent,
  strip: document.querySelector('.rpm-strip').innerText.replace(/\\s+/g, ' '),
}))()`;

// One test from the console; screenshots at the end of the run and after
// the stop, each wide and narrow. `during` runs while the test runs.
async function runAndShoot(browser, base, label, during = async () => {}) {
  await browser.navigate(base + '/');
  await view(browser, WIDE);
  await waitFor('the idle baseline', async () =>
    (await browser.evaluate('rpmIdle.length')) >= 6, 15000);
  await browser.evaluate(`document.getElementById('threads').value = '${THREADS}';
    document.getElementById('start').click()`);
  await waitFor('every stream open', async () =>
    (await browser.evaluate("document.getElementById('stream-state').textContent")) === `FULL DUPLEX ${THREADS}/${THREADS}`, 30000);
  const extra = during();
  await sleep(RUN_SECONDS * 1000);
  const live = await browser.evaluate(PAGE_FIGURES);
  console.log(`${label} during the run: ${JSON.stringify(live)}`);
  await shot(browser, WIDE, `rpm-${label}-wide-running.png`);
  await shot(browser, NARROW, `rpm-${label}-narrow-running.png`);
  await view(browser, WIDE);
  const status = await fetch(base + '/api/test/status').then((r) => r.json()).catch(() => null);
  await browser.evaluate("document.getElementById('stop').click()");
  await waitFor('the stop', async () => (await browser.evaluate("document.getElementById('status').textContent")) === '已停止', 15000);
  await sleep(2500);
  const final = await browser.evaluate(PAGE_FIGURES);
  console.log(`${label} after the stop: ${JSON.stringify(final)}`);
  if (status) console.log(`${label} host rtt during the run: down ${status.rtt_download_ms} up ${status.rtt_upload_ms} idle ${status.rtt_idle_ms}`);
  await shot(browser, WIDE, `rpm-${label}-wide-after.png`);
  await shot(browser, NARROW, `rpm-${label}-narrow-after.png`);
  return { live, final, extra: await extra };
}

async function loopback() {
  const server = await Server.start();
  const browser = await BareBrowser.launch();
  try {
    await runAndShoot(browser, server.base, 'loopback');
  } finally {
    await browser.close();
    await server.stop();
  }
}

const C_ADDR = '10.215.1.2';
const S_ADDR = '10.215.2.2';
const PORT = 8764;

function makeLink(tag) {
  const ns = { c: `${tag}c`, r: `${tag}r`, s: `${tag}s` };
  for (const n of Object.values(ns)) {
    sh('ip', ['netns', 'add', n]);
    namespaces.add(n);
    sh('ip', ['-n', n, 'link', 'set', 'lo', 'up']);
  }
  sh('ip', ['link', 'add', 'zrc0', 'netns', ns.c, 'type', 'veth', 'peer', 'name', 'zrr0', 'netns', ns.r]);
  sh('ip', ['link', 'add', 'zrs0', 'netns', ns.s, 'type', 'veth', 'peer', 'name', 'zrr1', 'netns', ns.r]);
  for (const [n, dev, addr] of [[ns.c, 'zrc0', `${C_ADDR}/24`], [ns.r, 'zrr0', '10.215.1.1/24'],
    [ns.r, 'zrr1', '10.215.2.1/24'], [ns.s, 'zrs0', `${S_ADDR}/24`]]) {
    sh('ip', ['-n', n, 'addr', 'add', addr, 'dev', dev]);
    sh('ip', ['-n', n, 'link', 'set', dev, 'up']);
  }
  sh('ip', ['netns', 'exec', ns.r, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);
  sh('ip', ['-n', ns.c, 'route', 'add', 'default', 'via', '10.215.1.1', 'dev', 'zrc0', 'congctl', 'cubic']);
  sh('ip', ['-n', ns.s, 'route', 'add', 'default', 'via', '10.215.2.1', 'dev', 'zrs0', 'congctl', 'cubic']);
  return ns;
}

function shape(ns, mbit, latency) {
  for (const dev of ['zrr0', 'zrr1']) {
    spawnSync('ip', ['netns', 'exec', ns.r, 'tc', 'qdisc', 'del', 'dev', dev, 'root'], { stdio: 'ignore' });
    sh('ip', ['netns', 'exec', ns.r, 'tc', 'qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate', `${mbit}mbit`,
      'burst', '32k', 'latency', latency]);
  }
}

// ping through the link for `seconds` from the client's namespace: its median.
function pingDuring(ns, seconds) {
  return new Promise((resolve) => {
    const child = spawn('ip', ['netns', 'exec', ns.c, 'ping', '-i', '0.2', '-w', String(seconds), S_ADDR]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', () => resolve(null));
    child.on('exit', () => {
      const rtts = [...out.matchAll(/time=([\d.]+) ms/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
      resolve(rtts.length ? { n: rtts.length, median: rtts[Math.floor(rtts.length / 2)] } : null);
    });
  });
}

async function shaped() {
  if (process.getuid?.() !== 0) {
    console.log('shaped runs skipped: need root for network namespaces');
    return;
  }
  const ns = makeLink(`zr${process.pid}`);
  const server = spawn('ip', ['netns', 'exec', ns.s, 'nice', '-n', '-10', BINARY],
    { env: { ...process.env, APP_PORT_WEB: String(PORT) }, stdio: 'ignore' });
  const browser = await BareBrowser.launch(['ip', 'netns', 'exec', ns.c, 'nice', '-n', '-10']);
  const base = `http://${S_ADDR}:${PORT}`;
  try {
    await waitFor('the server', () => spawnSync('ip', ['netns', 'exec', ns.c, 'bash', '-c',
      `exec 3<>/dev/tcp/${S_ADDR}/${PORT}`], { stdio: 'ignore' }).status === 0, 10000);
    for (const [label, latency] of [['queue500', '500ms'], ['queue10', '10ms']]) {
      shape(ns, 50, latency);
      const { extra } = await runAndShoot(browser, base, label, async () => {
        const cc = sh('ip', ['netns', 'exec', ns.s, 'ss', '-tin', 'sport', '=', `:${PORT}`]);
        const ping = await pingDuring(ns, RUN_SECONDS - 2);
        return { cubic: (cc.match(/\bcubic\b/g) || []).length, bbr: (cc.match(/\bbbr\b/g) || []).length, ping };
      });
      console.log(`${label}: server sockets cubic ${extra.cubic} bbr ${extra.bbr}; ping through the link ${JSON.stringify(extra.ping)}`);
    }
  } finally {
    await browser.close();
    server.kill('SIGKILL');
    for (const n of Object.values(ns)) spawnSync('ip', ['netns', 'del', n], { stdio: 'ignore' });
    namespaces.clear();
  }
}

const only = process.env.RPM_SHOTS;  // "loopback" or "shaped" for one of them
if (!only || only === 'loopback') await loopback();
if (!only || only === 'shaped') await shaped();
process.exit(0);
