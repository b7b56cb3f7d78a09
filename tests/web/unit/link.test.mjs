// The client's link line (js/link.js) from the host's /api/link records:
// what it says of a port, a Wi-Fi station and a client it knows nothing of,
// the measured figures against the nominal rate, and when the page asks.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { LinkLine, linkAgainst, linkView } from '../../../src/web/js/link.js';
import { setLanguage } from '../../../src/web/js/texts.js';
import { FakeDocument } from './fake_dom.mjs';
import { hostAnswer, twoSecondSeries, twoSecondSnapshot } from './records_fixture.mjs';
import { resultsBuild, resultsForStorage, resultsSummaryText } from '../../../src/web/js/record.js';
import { resultsChecked, resultsFromStored } from '../../../src/web/js/checks.js';
import { resultsDecodeShare, resultsEncodeShare } from '../../../src/web/js/share.js';
import { resultsHistoryModel } from '../../../src/web/js/history.js';

afterEach(() => setLanguage('zh'));

const blank = hostAnswer('link_unknown');
const port = (changes) => ({ ...blank, mac: '02:00:5e:10:00:02', interface: 'br-lan', port: 'lan2', port_kind: 'ethernet',
  speed_mbps: 1000, duplex: 'full', reason: '', nominal_basis: 'port', nominal_download_mbps: 1000,
  nominal_upload_mbps: 1000, goodput_share: 0.9415, ...changes });
const vht = hostAnswer('link');
const station = (tx, changes = {}) => ({ ...vht, wifi: { ...vht.wifi, tx, ...changes } });
const rate = (bitrate_mbps, standard, mcs, nss, width_mhz) => ({ bitrate_mbps, standard, mcs, nss, width_mhz });

test('the line names the port, the station or the reason', () => {
  setLanguage('en');
  // [record, series answer, kind, text, title]
  const CASES = [
    [port(), null, 'port', 'lan2 · 1000 Mbit/s full', '02:00:5e:10:00:02 · br-lan → lan2'],
    [port({ port: 'br-lan', port_kind: 'ethernet', duplex: 'half', speed_mbps: 100 }), null, 'port', 'br-lan · 100 Mbit/s half', '02:00:5e:10:00:02 · br-lan'],
    // A driver without a speed, a duplex it cannot tell, a bridge with no port past it.
    [port({ speed_mbps: null, duplex: 'unknown' }), null, 'port', 'lan2 · speed unknown', '02:00:5e:10:00:02 · br-lan → lan2'],
    [port({ port: 'br-lan', port_kind: 'bridge', speed_mbps: null, duplex: '' }), null, 'port', 'br-lan · bridge', '02:00:5e:10:00:02 · br-lan'],
    // Stations of each generation; a legacy rate has no MCS to tell.
    [vht, null, 'wifi', 'Wi-Fi 5 GHz · -52 dBm · 866.7/6 Mbit/s VHT MCS 9 NSS 2 80 MHz', '02:00:5e:10:00:01 · br-lan → wlan0'],
    [station(rate(300, 'HT', 15, 2, 40), { band: '2.4 GHz' }), null, 'wifi', 'Wi-Fi 2.4 GHz · -52 dBm · 300/6 Mbit/s HT MCS 15 NSS 2 40 MHz'],
    [station(rate(2401.96, 'HE', 11, 2, 160), { band: '6 GHz' }), null, 'wifi', 'Wi-Fi 6 GHz · -52 dBm · 2402/6 Mbit/s HE MCS 11 NSS 2 160 MHz'],
    [station(rate(54, 'legacy', null, null, 20)), null, 'wifi', 'Wi-Fi 5 GHz · -52 dBm · 54/6 Mbit/s 20 MHz'],
    // During a test the series' latest figures stand in for the record's.
    [vht, { wifi_signal_dbm: [-50, -58, null], wifi_tx_mbps: [780, 650, null], wifi_rx_mbps: [null, null, null] }, 'wifi',
      'Wi-Fi 5 GHz · -58 dBm · 650/6 Mbit/s VHT MCS 9 NSS 2 80 MHz'],
    // A station the driver tells little of: only the average signal, no rates, no band.
    [station(null, { signal_dbm: null, rx: null, band: '' }), null, 'wifi', 'Wi-Fi · -54 dBm'],
    [station(null, { signal_dbm: null, signal_avg_dbm: null, rx: null, band: '' }), { wifi_tx_mbps: 'x' }, 'wifi', 'Wi-Fi'],
    // Nothing learned past some step: the host's reason.
    [blank, null, 'reason', 'link unknown: the client is this host (127.0.0.1 is a loopback address)',
      'the client is this host (127.0.0.1 is a loopback address)'],
    [{ ...blank, client_ip: '10.0.8.2', reason: 'the client is not on a local link: no neighbour entry for 10.0.8.2 on br-lan' }, null,
      'reason', 'link unknown: the client is not on a local link: no neighbour entry for 10.0.8.2 on br-lan'],
    // Missing members: a Wi-Fi port without its station is still a port; a record of nothing says so.
    [{ port: 'wlan0', port_kind: 'wifi', wifi: null }, null, 'port', 'wlan0 · speed unknown', ''],
    [{}, null, 'reason', 'link unknown: the host gave no reason', 'the host gave no reason'],
    [null, null, 'none', '', ''],
    ['lan2', null, 'none', '', ''],
  ];
  for (const [record, series, kind, want, title] of CASES) {
    const got = linkView(record, series);
    assert.deepEqual([got.kind, got.text], [kind, want], want);
    if (title !== undefined) assert.equal(got.title, title, want);
  }
  setLanguage('zh');
  assert.equal(linkView(port()).text, 'lan2 · 1000 Mbit/s 全双工');
  assert.equal(linkView(blank).text, '链路未知：the client is this host (127.0.0.1 is a loopback address)');
});

test('the measured averages against the nominal rate of each direction tested', () => {
  setLanguage('en');
  // [record, averages, text]
  const CASES = [
    [port({ nominal_download_mbps: 100, nominal_upload_mbps: 100 }), { download_mbps: 94.12, upload_mbps: 93.5 },
      '↓ 94.1 of 100 Mbit/s port · ↑ 93.5 of 100 Mbit/s port'],
    [vht, { download_mbps: 120, upload_mbps: 0 }, '↓ 120 Mbit/s at a 866.7 Mbit/s PHY rate'],
    // The series' latest PHY rate where it has one; a port's speed stays the record's.
    [vht, { download_mbps: 120, upload_mbps: 5 }, '↓ 120 Mbit/s at a 650 Mbit/s PHY rate · ↑ 5 Mbit/s at a 6 Mbit/s PHY rate',
      { wifi_tx_mbps: [866.7, 650, null], wifi_rx_mbps: [null, null] }],
    [port(), { download_mbps: 940 }, '↓ 940 of 1000 Mbit/s port', { wifi_tx_mbps: [650] }],
    // No nominal rate one way, or none at all: nothing said of it.
    [{ ...vht, nominal_upload_mbps: null }, { download_mbps: 0, upload_mbps: 5 }, ''],
    [blank, { download_mbps: 900, upload_mbps: 900 }, ''],
    [port({ nominal_basis: 'guess' }), { download_mbps: 900 }, ''],
    [port(), { download_mbps: NaN, upload_mbps: '900' }, ''],
    [null, { download_mbps: 1 }, ''],
    [port(), null, ''],
  ];
  for (const [record, averages, want, series] of CASES) assert.equal(linkAgainst(record, averages, series), want, want);
  setLanguage('zh');
  assert.equal(linkAgainst(vht, { download_mbps: 120 }), '↓ 120 Mbit/s，PHY 速率 866.7 Mbit/s');
});

test('the line asks at load and as each test starts and ends, never at every poll', async () => {
  const doc = new FakeDocument();
  const line = doc.at('.client-link');
  const against = doc.at('.link-against');
  const answers = [blank, port({ nominal_download_mbps: 100 }), port({ speed_mbps: 10 })];
  let asked = 0;
  const ll = new LinkLine({ line, against, fetchLink: async () => answers[asked++], series: () => null });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  await ll.refresh();
  assert.equal(line.textContent, '链路未知：the client is this host (127.0.0.1 is a loopback address)');
  assert.ok(line.classList.contains('link-muted'));
  const snap = (id, state, dl = 0) => ({ id, state, average_download_mbps: dl, average_upload_mbps: 0 });
  for (const s of [snap('', 'idle'), snap('a', 'running'), snap('a', 'running', 50), snap('a', 'interrupted', 60)]) ll.onSnapshot(s);
  await settle();
  assert.equal(asked, 2);
  assert.equal(line.textContent, 'lan2 · 1000 Mbit/s 全双工');
  assert.ok(!line.classList.contains('link-muted'));
  ll.onSnapshot(snap('a', 'interrupted', 94));
  assert.deepEqual([against.textContent, against.hidden], ['↓ 94 / 端口 100 Mbit/s', false]);
  ll.onSnapshot(snap('a', 'stopped', 94));
  ll.onSnapshot(snap('a', 'stopped', 94));
  await settle();
  assert.equal(asked, 3);
  assert.equal(line.textContent, 'lan2 · 10 Mbit/s 全双工');
  // A session started elsewhere while this one was stopped asks again.
  ll.onSnapshot(snap('b', 'running'));
  assert.equal(asked, 4);
  await settle();
  // A failed request keeps the line.
  assert.equal(line.textContent, 'lan2 · 10 Mbit/s 全双工');
  assert.deepEqual([against.textContent, against.hidden], ['', true]);
});

test('a result keeps the link: its store entry, its share link and its history row show the line', () => {
  setLanguage('en');
  const snap = twoSecondSnapshot('s1', 0, { average_download_mbps: 120, average_upload_mbps: 12 });
  const series = { ...twoSecondSeries(), wifi_signal_dbm: [-60, -58], wifi_tx_mbps: [650, 585], wifi_rx_mbps: [null, 24] };
  const result = resultsBuild(snap, series, { dir: 'dl', link: vht });
  const stored = resultsFromStored(JSON.parse(JSON.stringify(resultsForStorage(result, 0))));
  const { client_ip, server_ip, server_interface, ...kept } = vht;
  assert.deepEqual(stored.client_link, kept);
  const line = 'Wi-Fi 5 GHz · -58 dBm · 585/24 Mbit/s VHT MCS 9 NSS 2 80 MHz';
  assert.ok(resultsSummaryText(stored).endsWith(' · ' + line + ' · ↓ 120 Mbit/s at a 585 Mbit/s PHY rate · ↑ 12 Mbit/s at a 24 Mbit/s PHY rate'), resultsSummaryText(stored));
  const row = resultsHistoryModel({ entries: [stored], results: [stored], unreadable: false }, '', false).rows[0];
  assert.ok(row.figures.endsWith(' Mbps · ' + line), row.figures);
  // A share link carries no hardware address, and the station as the series saw it last.
  const shared = resultsDecodeShare(resultsEncodeShare(stored));
  assert.equal(shared.client_link.mac, undefined);
  assert.equal(shared.client_link.wifi.mac, undefined);
  assert.equal(linkView(shared.client_link, shared.series).text, line);
  assert.ok(resultsSummaryText(shared).includes(line));
  // Out-of-bounds members in a stored entry or a share link fail its check.
  for (const bad of [{ speed_mbps: -1 }, { wifi: { signal_dbm: 'strong' } }, { port: 'x'.repeat(300) }, { goodput_share: 2 }]) {
    assert.equal(resultsChecked(resultsFromStored, { ...stored, client_link: { ...kept, ...bad } }), null, JSON.stringify(bad));
  }
  // A host's reason stands in the summary, not in the history list.
  const unknown = resultsBuild(snap, series, { dir: 'dl', link: blank });
  assert.ok(resultsSummaryText(unknown).includes('link unknown: the client is this host'));
  assert.ok(!resultsHistoryModel({ entries: [unknown], results: [unknown], unreadable: false }, '', false).rows[0].figures.includes('link'));
  // A result stored before the page kept the link reads as one without it.
  const { client_link, ...older } = stored;
  assert.equal(resultsFromStored(older).client_link, null);
});
