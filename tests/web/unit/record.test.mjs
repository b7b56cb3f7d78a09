// Results as records: series merged and made regular, segments, CSV, the
// chart's scale, and share fragments through a round trip.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as record from '../../../src/web/js/record.js';
import * as share from '../../../src/web/js/share.js';
import * as chart from '../../../src/web/js/chart.js';
import { assertCases } from './cases.mjs';
import * as fixture from './records_fixture.mjs';

const { resultsBuild, resultsSummaryText } = record;
const { resultsDecodeShare, resultsEncodeShare } = share;

describe('result formats', () => {
  const CASES = [
    // Pairs merge until the series fits; bytes add up, RTTs average, a lone null gives way.
    ['resultsMergeSeries({ interval_seconds: 1, download_bytes: [1, 2, 3, 4, 5], upload_bytes: [0, 0, 0, 0, 9], rtt_download_ms: [1, 3, null, 4, 7], rtt_upload_ms: [null, null, null, null, null] }, 2)',
      { interval_seconds: 2, download_bytes: [3, 7], upload_bytes: [0, 0], rtt_download_ms: [2, 4], rtt_upload_ms: [null, null] }],
    // The Wi-Fi columns merge as the RTTs do.
    ['resultsMergeSeries({ interval_seconds: 1, download_bytes: [1, 2, 3, 4], upload_bytes: [0, 0, 0, 0], rtt_download_ms: [], rtt_upload_ms: [], wifi_signal_dbm: [-50, -61, null, -70], wifi_tx_mbps: [866.7, 650, null, null], wifi_rx_mbps: [null, 6, 24, 48] }, 2)',
      { interval_seconds: 2, download_bytes: [3, 7], upload_bytes: [0, 0], rtt_download_ms: [], rtt_upload_ms: [],
        wifi_signal_dbm: [-55.5, -70], wifi_tx_mbps: [758.35, null], wifi_rx_mbps: [6, 36] }],
    ['resultsMergeSeries({ interval_seconds: 1, download_bytes: [1, 2, 3, 4, 5], upload_bytes: [1, 1, 1, 1, 1], rtt_download_ms: [], rtt_upload_ms: [] }, 1).download_bytes', [10]],
    // The host's answer, made regular: short RTT lists padded with null, lengths aligned.
    ['resultsSeriesOf({ interval_seconds: 2, download_bytes: [5, 6, 7], upload_bytes: [1, 2], rtt_download_ms: [3.5] })',
      { interval_seconds: 2, download_bytes: [5, 6], upload_bytes: [1, 2], rtt_download_ms: [3.5, null], rtt_upload_ms: [null, null],
        wifi_signal_dbm: [null, null], wifi_tx_mbps: [null, null], wifi_rx_mbps: [null, null] }],
    ['resultsSeriesOf(null)', { interval_seconds: 1, download_bytes: [], upload_bytes: [], rtt_download_ms: [], rtt_upload_ms: [],
      wifi_signal_dbm: [], wifi_tx_mbps: [], wifi_rx_mbps: [] }],
    // Segments: the intervals, then the rest of the totals up to the elapsed time.
    ["resultsSegments(twoSecondResult('x', 0, { elapsed_seconds: 2.5, download_bytes: 2.5e6 }))",
      [{ from: 0, to: 1, download_mbps: 8, upload_mbps: 4 }, { from: 1, to: 2, download_mbps: 8, upload_mbps: 4 },
        { from: 2, to: 2.5, download_mbps: 8, upload_mbps: 0 }]],
    // Totals behind the series (an older snapshot): no rest segment.
    ["resultsSegments(twoSecondResult('x', 0, { elapsed_seconds: 3, download_bytes: 1e6 })).length", 2],
    ["resultsCSV(twoSecondResult('x', 0))",
      'start_seconds,end_seconds,download_mbps,upload_mbps,download_bytes,upload_bytes,rtt_download_ms,rtt_upload_ms\r\n' +
      '0,1,8.000,4.000,1000000,500000,,\r\n1,2,8.000,4.000,1000000,500000,,\r\n'],
    ['resultsCSV(resultsBuild({ id: "y", elapsed_seconds: 2 }, { interval_seconds: 2, download_bytes: [250], upload_bytes: [0], rtt_download_ms: [12.345] }, {})).split("\\r\\n")[1]',
      '0,2,0.001,0.000,250,0,12.3,'],
    ['resultsNiceMax(0)', 1], ['resultsNiceMax(0.7)', 1], ['resultsNiceMax(940)', 1000], ['resultsNiceMax(2100)', 2500],
    ['resultsClock(75)', '1:15'], ['resultsClock(3600)', '1:00:00'],
    // Fragments: what is not a summary decodes to null.
    ['resultsDecodeShare("")', null], ['resultsDecodeShare("#result=")', null], ['resultsDecodeShare("#result=%%%")', null],
    ['resultsDecodeShare("#other=e30")', null], ['resultsDecodeShare("#result=" + btoa(JSON.stringify({ v: 2 })))', null],
    // The fragment stays in the URL-safe alphabet.
    ["/^#result=[A-Za-z0-9_-]+$/.test(resultsEncodeShare(twoSecondResult('x', 0)))", true],
  ];

  test('give their values for the edge cases', () => {
    assertCases([record, share, chart, fixture], CASES);
  });

  test('a share fragment carries the summary and a coarse series through a round trip', () => {
    const [back, original] = (() => {
      const n = 301;  // merged to 75 points of 4 s
      const answer = {
        interval_seconds: 1,
        download_bytes: Array.from({ length: n }, (_, i) => 1e6 + i * 1000),
        upload_bytes: Array.from({ length: n }, () => 125000),
      };
      const r = resultsBuild({ id: '0123456789abcdef01234567', state: 'stopped', threads: 7, started_at: '2026-03-04T05:06:07.5Z',
        elapsed_seconds: 301.25, download_bytes: 346150000, upload_bytes: 37625000, average_download_mbps: 9.2,
        average_upload_mbps: 1, peak_download_mbps: 10.4, peak_upload_mbps: 1.1,
        events: [{ type: 'started', at: '2026-03-04T05:06:07.5Z' }, { type: 'interrupted', at: '2026-03-04T05:06:17.75Z' },
          { type: 'resumed', at: '2026-03-04T05:06:19.5Z', outage_ms: 1750 }, { type: 'stopped', at: '2026-03-04T05:11:08.75Z' }] }, answer,
      { dir: 'ul', ping: { server_interface: 'br-lan', link_carrier: '1' } });
      r.responsiveness = { rpm: 1234.4, band: 'Good', idle_ms: 1.5, loaded_ms: { median: 48.6 } };
      return [resultsDecodeShare(resultsEncodeShare(r)), r];
    })();
    assert.equal(back.series.interval_seconds, 4);
    assert.equal(back.series.download_bytes.length, 75);
    assert.deepEqual(back.session, { ...original.session, id: '0123456789', elapsed_seconds: 301.2 });
    assert.deepEqual(back.totals, original.totals);
    assert.deepEqual(back.link, { server_interface: 'br-lan', link: 'UP' });
    assert.deepEqual(back.responsiveness, original.responsiveness);
    // Link events keep their type and their moment to a tenth of a second.
    assert.deepEqual(back.events, [{ type: 'interrupted', at: '2026-03-04T05:06:17.800Z' }, { type: 'resumed', at: '2026-03-04T05:06:19.500Z' }]);
    const summaries = [resultsSummaryText(back), resultsSummaryText(original)];
    assert.equal(summaries[0], summaries[1]);
    assert.match(summaries[0], / · 7 线程 · 上行 · 00:05:01 · ↓ 平均 9\.2 \/ 峰值 10\.4 Mbps · 330\.1 MiB · .* · RPM 1234 Good · br-lan LINK UP$/);
    const length = resultsEncodeShare(original).length;
    assert.ok(length < 2500, `fragment of ${length} characters`);
  });
});
