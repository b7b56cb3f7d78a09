// Benchmark, not a test: what the console reaches in headless Chromium on
// loopback, with no driver attached while data flows.
//
// Playwright copies every WebSocket frame to the driver and so distorts
// rates; here it only sets up the page over the DevTools port (threads,
// directions, the click on start) and then disconnects. Rates come from the
// server's status API, CPU shares from /proc.
//
//   node tests/web/bench_console.mjs [scenario ...]
//   scenarios: dl:N, ul:N, both:N (N threads), e.g. both:4 dl:16
//   env ZANDREL_BINARY, BENCH_SECONDS (default 8)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, Server, sleep, waitFor } from './helpers.mjs';

const SECONDS = Number(process.env.BENCH_SECONDS || 8);
const TICKS = 100;  // USER_HZ on Linux
const scenarios = (process.argv.slice(2).length ? process.argv.slice(2)
  : ['dl:4', 'ul:4', 'both:4', 'dl:16', 'ul:16', 'both:16', 'both:64']).map((s) => {
  const [dir, n] = s.split(':');
  return { dir, threads: Number(n) };
});

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);  // utime + stime
  } catch {
    return 0;
  }
}

// Every process of one Chromium instance, found by its profile folder.
function browserPids(profile) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(profile);
    } catch {
      return false;
    }
  });
}

async function launchBare() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zandrel-bench-'));
  const child = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const endpoint = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      err += d;
      const m = /DevTools listening on (ws:\S+)/.exec(err);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error('chromium exited: ' + err)));
  });
  return { child, profile, endpoint };
}

async function run(server, { dir, threads }) {
  const bare = await launchBare();
  try {
    const driver = await chromium.connectOverCDP(bare.endpoint);
    const page = driver.contexts()[0].pages()[0];
    await page.goto(server.base + '/');
    await page.locator('#dir-dl').setChecked(dir !== 'ul');
    await page.locator('#dir-ul').setChecked(dir !== 'dl');
    await page.locator('#threads').fill(String(threads));
    const clicked = Date.now();
    await page.locator('#start').click();
    await driver.close();  // detaches: from here on nothing watches the page

    // Seconds from the click until a quarter, half, ... of the streams were open.
    const ramp = [];
    const open = await waitFor('all streams open', async () => {
      const s = await server.status();
      while (ramp.length < 4 && s.active_streams >= threads * (ramp.length + 1) / 4) {
        ramp.push(((Date.now() - clicked) / 1000).toFixed(1));
      }
      return s.active_streams === threads && Date.now();
    }, 60000);
    await sleep(1000);  // let the rates settle

    const s0 = await server.status();
    const t0 = Date.now();
    const pids = browserPids(bare.profile);
    const host0 = cpuTicks(server.pid);
    const browser0 = pids.reduce((a, p) => a + cpuTicks(p), 0);
    await sleep(SECONDS * 1000);
    const s1 = await server.status();
    const wall = (Date.now() - t0) / 1000;
    const host = (cpuTicks(server.pid) - host0) / TICKS / wall * 100;
    const browserCPU = (pids.reduce((a, p) => a + cpuTicks(p), 0) - browser0) / TICKS / wall * 100;
    const mbps = (a, b) => ((b - a) * 8 / 1e6 / wall).toFixed(0);

    // One look at the page's own counter, then the test ends.
    const again = await chromium.connectOverCDP(bare.endpoint);
    const shown = await again.contexts()[0].pages()[0].locator('#stream-state').textContent();
    await again.close();
    await server.stopLive();
    return {
      scenario: `${dir}:${threads}`,
      open_s: ((open - clicked) / 1000).toFixed(1),
      ramp_s: ramp.join('/'),
      page: shown,
      dl_mbps: mbps(s0.download_bytes, s1.download_bytes),
      ul_mbps: mbps(s0.upload_bytes, s1.upload_bytes),
      host_cpu_pct: host.toFixed(0),
      browser_cpu_pct: browserCPU.toFixed(0),
      events: s1.events.map((e) => e.type).join(','),
    };
  } finally {
    const exited = new Promise((resolve) => bare.child.once('exit', resolve));
    try { process.kill(bare.child.pid, 'SIGKILL'); } catch { /* gone */ }
    await exited;
    await sleep(500);
    fs.rmSync(bare.profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

const server = await Server.start();
try {
  console.log(`cores: ${os.cpus().length}, window: ${SECONDS} s (CPU % of one core)`);
  for (const sc of scenarios) {
    console.log(JSON.stringify(await run(server, sc)));
  }
} finally {
  await server.stop();
}
