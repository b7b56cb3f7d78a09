// The result card's contents from a stopped snapshot, its series and its
// responsiveness figures: the headline averages, the best whole second beside
// the host's peak, the link's episodes, latency and RPM in words (time-outs
// said as such, no negative increase), the verdicts in words; and the same
// card from a stored result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bestInterval, latencyWords, limitWords, linkEpisodes, resultCard, resultCardOf } from '../../../src/web/js/result_card.js';
import { resultsBuild } from '../../../src/web/js/record.js';

const AT = (s) => new Date(Date.UTC(2027, 0, 3, 12, 0, s)).toISOString();
const SNAP = {
  id: 'a1b2c3d4e5f6', state: 'stopped', threads: 4, started_at: AT(0), elapsed_seconds: 10.4,
  download_bytes: 103875000, upload_bytes: 50312500, download_mbps: 72.2, upload_mbps: 0,
  peak_download_mbps: 140.3, peak_upload_mbps: 61, average_download_mbps: 79.9, average_upload_mbps: 38.7,
  events: [
    { type: 'started', at: AT(0) },
    { type: 'stalled', at: AT(2), download_mbps: 80 },
    { type: 'flow_resumed', at: AT(11), outage_ms: 9000 },
    { type: 'interrupted', at: AT(5) },
    { type: 'resumed', at: AT(6), outage_ms: 1250 },
    { type: 'interrupted', at: AT(9) },
    { type: 'stopped', at: AT(10) },
  ],
  limited_by: { download: { verdict: 'client', link: 0.1, client: 0.82, host: 0.08 }, upload: { verdict: 'unknown', link: 0, client: 0, host: 0 } },
};
// Whole seconds of 10, 12.5 and 8 MB down: the best is 100 Mbit/s, below the quarter-second peak.
const SERIES = { interval_seconds: 1, download_bytes: [10e6, 12.5e6, 8e6], upload_bytes: [5e6, 4e6, 0] };
const FIGURES = { idle_ms: 4, loaded_ms: { median: 64.2, p90: 90 }, increase_ms: 60.2, rpm: 935, band: 'Fair' };

test('a stopped test\'s card: averages as the headline, the best whole second beside the peak, the link\'s course', () => {
  const card = resultCard(SNAP, SERIES, FIGURES, { source: 'live', directions: 'both', target: 10 });
  assert.deepEqual(card.ways.map((w) => [w.way, w.average, w.volume, w.best, w.bestLabel, w.peak, w.peakLabel]), [
    ['download', '79.9', '99.1 MiB', '100.0', '最佳整秒', '140.3', '峰值（0.25 秒）'],
    ['upload', '38.7', '48.0 MiB', '40.0', '最佳整秒', '61.0', '峰值（0.25 秒）'],
  ]);
  assert.equal(card.duration, '00:00:10（设定 10 秒）');
  assert.equal(card.sourceText, '最近一次测试');
  // One stall of 9 s, two interruptions: 1.25 s and the one still open at the stop, 1 s.
  assert.deepEqual(card.episodes, { interruptions: { count: 2, ms: 2250 }, stalls: { count: 1, ms: 9000 } });
  assert.equal(card.timeline, '中断 2 次，共 2.25 秒 · 停滞 1 次，共 9.00 秒');
  assert.deepEqual(card.limits.map((l) => l.text), [
    '下行 · 本机浏览器是瓶颈：82% 的时间里浏览器来不及收发，实际链路可能更快',
    '上行 · 瓶颈未明：主机的读数不足以判断',
  ]);
  assert.equal(card.latency.latency, '64.2 ms · 比空闲高 60.2 ms');
  assert.deepEqual([card.latency.rpm, card.latency.band], ['935', 'Fair']);
});

test('the card\'s parts over their edge cases', () => {
  // [what, got, expected]
  const CASES = [
    ['no series: no best second', bestInterval(null), { seconds: 1, download: null, upload: null }],
    ['a merged series names its interval', resultCard(SNAP, { ...SERIES, interval_seconds: 2 }, null).ways[0].bestLabel, '最佳 2 秒'],
    ['a clean run', linkEpisodes([{ type: 'started', at: AT(0) }, { type: 'stopped', at: AT(9) }]),
      { interruptions: { count: 0, ms: 0 }, stalls: { count: 0, ms: 0 } }],
    ['a share link\'s events: lengths from their moments',
      linkEpisodes([{ type: 'interrupted', at: AT(5) }, { type: 'resumed', at: AT(7) }]).interruptions, { count: 1, ms: 2000 }],
    ['an open stall without a stop counts to the end given', linkEpisodes([{ type: 'stalled', at: AT(1) }], Date.parse(AT(4))),
      { interruptions: { count: 0, ms: 0 }, stalls: { count: 1, ms: 3000 } }],
    ['a direction not tested', resultCard({ ...SNAP, upload_bytes: 0 }, null, null, { directions: 'dl' }).ways[1].average, '未测'],
    ['no figures', latencyWords(null).latency, '未测'],
    // Loaded below idle: no increase, never a negative one.
    ['no increase', latencyWords({ ...FIGURES, idle_ms: 70 }).latency, '64.2 ms · 比空闲无增加'],
    // A median at the probes' time-out is a time-out, and no RPM stands beside it.
    ['a stored time-out', [latencyWords({ ...FIGURES, loaded_ms: { median: 2000, p90: 2000 }, rpm: 48015 })]
      .map((l) => [l.latency, l.rpm, l.timedOut])[0], ['探测超时', '—', true]],
    ['every measured probe timed out', [latencyWords({ ...FIGURES, loaded_ms: { median: null, p90: null }, rpm: null, timeouts: 6 })]
      .map((l) => [l.latency, l.rpm])[0], ['探测超时', '—']],
    ['some timed out: counted apart, said in the title', latencyWords({ ...FIGURES, timeouts: 3 }).latencyTitle.includes('3 次探测'), true],
    ['verdicts of nothing', limitWords(undefined), []],
    ['no verdict yet', resultCard({ ...SNAP, limited_by: undefined }, null, null).limits[0].text, '主机未给出判断（测试不足 2 秒）'],
    ['a share link has none', resultCard({ ...SNAP, limited_by: undefined }, null, null, { source: 'shared' }).limits[0].text,
      '分享链接不带瓶颈判断'],
    // Without the directions asked, a way that moved nothing was not tested.
    ['nothing at all', resultCard(null, null, null).ways.map((w) => [w.average, w.volume]), [['未测', '0 B'], ['未测', '0 B']]],
  ];
  assert.deepEqual(CASES.map(([what, got]) => [what, got]), CASES.map(([what, , want]) => [what, want]));
});

test('a stored result opens as the same card as the test it was', () => {
  const result = resultsBuild(SNAP, SERIES, { dir: 'both', version: '1', responsiveness: FIGURES });
  const stored = resultCardOf(result, 'history');
  const live = resultCard(SNAP, SERIES, FIGURES, { source: 'history', directions: 'both' });
  assert.deepEqual(stored, live);
  assert.equal(stored.sourceText, '历史结果');
});
