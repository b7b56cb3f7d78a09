// Not a test: a screenshot of the console's footer for a Wi-Fi client. No
// browser runs inside the emulated router's Wi-Fi rig, so the page is served
// by a server on loopback and its GET /api/link answered with the station
// record the host's reader took in the rig (5 GHz, mac80211_hwsim; the
// figures of docs/routers.md's table), through Playwright's request routing.
//
//   node bench/browser/wifi_shot.mjs [OUT]   OUT: a directory (default docs/screenshots)
import fs from 'node:fs';
import path from 'node:path';
import { Server, WIDE, launchBrowser, sleep } from '../../tests/web/helpers.mjs';

const OUT = path.resolve(process.argv[2] || 'docs/screenshots');
fs.mkdirSync(OUT, { recursive: true });

// What the rig's reader returned for the station on br-lan's wlan0.
const STATION = {
  client_ip: '10.0.2.3', server_ip: '10.0.2.2', server_interface: 'br-lan',
  mac: '02:00:00:00:01:00', interface: 'br-lan', port: 'wlan0', port_kind: 'wifi',
  speed_mbps: null, duplex: 'unknown',
  wifi: {
    mac: '02:00:00:00:01:00', signal_dbm: -27, signal_avg_dbm: -27,
    tx: { bitrate_mbps: 173.4, standard: 'VHT', mcs: 9, nss: 2, width_mhz: 20 },
    rx: { bitrate_mbps: 65, standard: 'VHT', mcs: 7, nss: 1, width_mhz: 20 },
    expected_throughput_mbps: 13.968, tx_retries: 0, tx_failed: 0, connected_seconds: 10,
    frequency_mhz: 5180, band: '5 GHz',
  },
  reason: '', nominal_basis: 'wifi_phy', nominal_download_mbps: 173.4, nominal_upload_mbps: 65,
  goodput_share: 0.65,
};

const server = await Server.start();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: WIDE });
  await context.route('**/api/link', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(STATION) }));
  const page = await (await context.newPage()).goto(server.base + '/').then(() => context.pages()[0]);
  await sleep(2000);
  await page.screenshot({ path: path.join(OUT, 'link-wifi-wide.png') });
  const footer = await page.locator('.client-link').textContent();
  console.log(`footer: ${footer}`);
} finally {
  await browser.close();
  await server.stop();
}
