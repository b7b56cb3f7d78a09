// Screenshots of the console's responsiveness strip, and its figures, during
// a test and after it: on loopback, and (as root) behind a 50 Mbit/s link
// through a router namespace with a large (500 ms) and a small (10 ms) tbf
// queue, CUBIC on every connection through it (see routed.mjs). Not a test:
// run by hand,
//   node bench/browser/rpm_shots.mjs [OUT_DIR]  (default tests/web/artifacts; RPM_SHOTS=loopback|shaped
//   for one part), or bench/run rpm-shots
// Chromium runs with no driver attached (DevTools pipe; Page, Runtime and
// Emulation only), so the page moves data at its own pace.
import fs from 'node:fs';
import path from 'node:path';
import { NARROW, Server, WIDE, sleep, waitFor } from '../../tests/web/helpers.mjs';
import { BareBrowser } from '../../tests/web/netns.mjs';
import { RoutedLink, routedLinkUnsupported } from '../../tests/web/routed.mjs';
import { machineLine, shotsDir } from './common.mjs';

// Idle probes the responsiveness strip counts.
const IDLE_SAMPLES = "Number(document.querySelector('.rpm-strip .rpm-samples').textContent.split('空闲 ')[1])";

const OUT = shotsDir(process.argv[2]);
const THREADS = 4;
const RUN_SECONDS = 20;

async function view(browser, size) {
  await browser.send('Emulation.setDeviceMetricsOverride',
    { width: size.width, height: size.height, deviceScaleFactor: 1, mobile: false }, browser.sessionId);
  await sleep(300);
}

async function shot(browser, size, name) {
  await view(browser, size);
  const { data } = await browser.send('Page.captureScreenshot', { format: 'png' }, browser.sessionId);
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
// the stop, each wide and narrow. `during` runs alongside the test.
async function runAndShoot(browser, base, label, during = async () => null) {
  await browser.navigate(base + '/');
  await view(browser, WIDE);
  await waitFor('the idle baseline', async () => (await browser.evaluate(IDLE_SAMPLES)) >= 10, 15000);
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
  await browser.evaluate("document.getElementById('stop').click()");
  await waitFor('the stop', async () => (await browser.evaluate("document.getElementById('status').textContent")) === '已停止', 15000);
  await sleep(2500);
  const final = await browser.evaluate(PAGE_FIGURES);
  console.log(`${label} after the stop: ${JSON.stringify(final)}`);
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

async function shaped() {
  const why = routedLinkUnsupported();
  if (why) {
    console.log(`shaped runs skipped: ${why}`);
    return;
  }
  const link = RoutedLink.create(`zr${process.pid}`);
  let server;
  let browser;
  try {
    server = await link.startServer();
    browser = await link.launchBrowser();
    for (const [label, latency] of [['queue500', '500ms'], ['queue10', '10ms']]) {
      link.shape(50, latency);
      const { extra } = await runAndShoot(browser, link.base, label, async () => {
        const cc = link.serverCongestion();
        return { cc, ping: await link.ping(RUN_SECONDS - 2) };
      });
      console.log(`${label}: server connections cubic ${extra.cc.cubic} bbr ${extra.cc.bbr}; ping through the link ${JSON.stringify(extra.ping)}`);
    }
  } finally {
    await browser?.close();
    await server?.stop();
    link.destroy();
  }
}

console.log(machineLine());
const only = process.env.RPM_SHOTS;
if (!only || only === 'loopback') await loopback();
if (!only || only === 'shaped') await shaped();
process.exit(0);
