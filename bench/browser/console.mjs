// Benchmark, not a test: what the console reaches in headless Chromium on
// loopback, with no driver attached while data flows.
//
// Playwright enables the DevTools network domain, which copies every
// WebSocket frame to the driver and so distorts rates. Here Chromium is
// steered over its DevTools pipe with the Page and Runtime domains only
// (BareBrowser): set the thread count and directions, click start, read the
// stream counter. Rates come from the server's status API, CPU shares from
// /proc.
//
//   node bench/browser/console.mjs [scenario ...]      (or bench/run browser-console)
//   scenarios: dl:N, ul:N, both:N (N threads), e.g. both:4 dl:16
//   env ZANDREL_BINARY, BENCH_SECONDS (default 8)
import fs from 'node:fs';
import { Server, sleep, waitFor } from '../../tests/web/helpers.mjs';
import { BareBrowser } from '../../tests/web/netns.mjs';
import { machineLine } from './common.mjs';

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

// Every process of one Chromium instance, found by its profile folder, with
// its kind: browser, renderer, network (the network service) or other.
function browserProcesses(profile) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (!cmdline.includes(profile)) continue;
    const type = /--type=([a-z-]+)/.exec(cmdline)?.[1];
    const kind = !type ? 'browser' : type === 'renderer' ? 'renderer'
      : cmdline.includes('NetworkService') ? 'network' : 'other';
    found.push({ pid, kind });
  }
  return found;
}

function cpuByKind(procs) {
  const ticks = {};
  for (const { pid, kind } of procs) ticks[kind] = (ticks[kind] || 0) + cpuTicks(pid);
  return ticks;
}

async function run(server, { dir, threads }) {
  const bare = await BareBrowser.launch();
  try {
    await bare.navigate(server.base + '/');
    await waitFor('the console', async () =>
      (await bare.evaluate("document.getElementById('stream-state').textContent")).startsWith('FULL DUPLEX'));
    await bare.evaluate(`document.getElementById('dir-dl').checked = ${dir !== 'ul'};
      document.getElementById('dir-ul').checked = ${dir !== 'dl'};
      document.getElementById('threads').value = '${threads}';`);
    const clicked = Date.now();
    await bare.evaluate("document.getElementById('start').click()");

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
    const procs = browserProcesses(bare.profile);
    const host0 = cpuTicks(server.pid);
    const browser0 = cpuByKind(procs);
    await sleep(SECONDS * 1000);
    const s1 = await server.status();
    const wall = (Date.now() - t0) / 1000;
    const pct = (ticks) => (ticks / TICKS / wall * 100).toFixed(0);
    const host = pct(cpuTicks(server.pid) - host0);
    const browser1 = cpuByKind(procs);
    const browserCPU = Object.keys(browser1).sort().map((k) => `${k} ${pct(browser1[k] - browser0[k])}`).join(', ');
    const mbps = (a, b) => ((b - a) * 8 / 1e6 / wall).toFixed(0);

    const shown = await bare.evaluate("document.getElementById('stream-state').textContent");
    await server.stopLive();
    return {
      scenario: `${dir}:${threads}`,
      open_s: ((open - clicked) / 1000).toFixed(1),
      ramp_s: ramp.join('/'),
      page: shown,
      dl_mbps: mbps(s0.download_bytes, s1.download_bytes),
      ul_mbps: mbps(s0.upload_bytes, s1.upload_bytes),
      host_cpu_pct: host,
      browser_cpu_pct: browserCPU,
      events: s1.events.map((e) => e.type).join(','),
    };
  } finally {
    await bare.close();
  }
}

console.log(`${machineLine()}; window ${SECONDS} s (CPU % of one core)`);
for (const sc of scenarios) {
  // A server of its own per scenario: nothing of one run weighs on the next.
  const server = await Server.start();
  try {
    console.log(JSON.stringify(await run(server, sc)));
  } finally {
    await server.stop();
  }
}
