// What the page shows from the host's snapshots and answers, read back from
// a stand-in document: the metric cards, the session line and status, the
// timeline's rows, the limits line, the resources, the client line, the
// responsiveness strip and the controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { View } from '../../../src/web/js/render.js';
import { FakeDocument, outline } from './fake_dom.mjs';

// A local moment and its text on the page.
const at = (s) => new Date(2026, 0, 2, 3, 4, s).toISOString();
const atText = (s) => '2026-01-02 03:04:' + String(s).padStart(2, '0') + '.000';

// A view on a document as the page is served: status, session line and an empty timeline.
function setUp() {
  const doc = new FakeDocument();
  Object.assign(doc.at('#status'), { className: 'status idle', textContent: '等待开始' });
  doc.at('#session-meta').textContent = '无活动会话';
  const empty = doc.createElement('div');
  empty.className = 'empty';
  doc.at('#timeline').append(empty);
  return { doc, view: new View(doc) };
}

const CARDS = ['current', 'peak', 'average', 'bytes'];
const cards = (doc, way) => CARDS.map((c) => doc.at(`#${way}-${c}`).textContent).join(' | ');

test('a snapshot fills the cards, and the session line and status when it has them', () => {
  const running = {
    id: 'abcdef0123456789', state: 'running', threads: 4, active_streams: 3, elapsed_seconds: 75.9,
    download_mbps: 941.26, peak_download_mbps: 950, average_download_mbps: 900.04, download_bytes: 123456789,
    upload_mbps: 12.35, peak_upload_mbps: 20, average_upload_mbps: 10, upload_bytes: 1023,
  };
  // [what, snapshot, download cards, upload cards, elapsed, session line, status]
  const CASES = [
    ['running', running, '941.3 | 950.0 | 900.0 | 117.7 MiB', '12.3 | 20.0 | 10.0 | 1023 B', '00:01:15',
      'SESSION abcdef0123 · 3/4 STREAMS · 00:01:15', 'status running: 全双工运行中'],
    ['interrupted, streams not given', { ...running, state: 'interrupted', active_streams: null, interrupted_at: at(5) },
      '941.3 | 950.0 | 900.0 | 117.7 MiB', '12.3 | 20.0 | 10.0 | 1023 B', '00:01:15',
      'SESSION abcdef0123 · 0/4 STREAMS · 00:01:15', 'status interrupted: 链路中断 ' + atText(5)],
    ['stopped', { id: 's', state: 'stopped', threads: 1, elapsed_seconds: 2 },
      '0.0 | 0.0 | 0.0 | 0 B', '0.0 | 0.0 | 0.0 | 0 B', '00:00:02', 'SESSION s · 0/1 STREAMS · 00:00:02', 'status stopped: 已停止'],
    // No session: the lines keep the texts the page was served with.
    ['idle, no session', { state: 'idle', download_mbps: 'x' },
      '0.0 | 0.0 | 0.0 | 0 B', '0.0 | 0.0 | 0.0 | 0 B', '00:00:00', '无活动会话', 'status idle: 等待开始'],
  ];
  for (const [what, snap, ...want] of CASES) {
    const { doc, view } = setUp();
    view.renderSnapshot(snap, []);
    const status = doc.at('#status');
    assert.deepEqual([cards(doc, 'download'), cards(doc, 'upload'), doc.at('#elapsed').textContent,
      doc.at('#session-meta').textContent, status.className + ': ' + status.textContent], want, what);
  }
});

test('the timeline gets a row per event it knows, in place of its placeholder', () => {
  const { doc, view } = setUp();
  const timeline = doc.at('#timeline');
  view.renderSnapshot({ state: 'running' }, []);
  assert.equal(outline(timeline), 'div(div.empty)', 'no event: the placeholder stays');
  const speeds = { download_mbps: 90.04, upload_mbps: 0 };
  view.renderSnapshot({ state: 'running' }, [
    { type: 'interrupted', at: at(1), ...speeds },
    { type: 'resumed', at: at(3), outage_ms: 1500, ...speeds },
    null, { type: 'toString', at: at(4) }, { type: 'unknown', at: at(4) },
    { type: 'stalled', at: at(5), ...speeds },
    { type: 'flow_resumed', ...speeds, outage_ms: 61000 },
  ]);
  const was = '"中断前 ↓ 90.0 Mbps · ↑ 0.0 Mbps"';
  assert.deepEqual(timeline.children.map(outline), [
    `div.log-row.interrupted(time"${atText(1)}" span.marker div(strong"连接中断" span${was}))`,
    `div.log-row.resumed(time"${atText(3)}" span.marker div(strong"连接恢复，继续压测" span"中断持续 1.50 秒 · ${was.slice(1)}))`,
    `div.log-row.interrupted(time"${atText(5)}" span.marker div(strong"数据流停滞（连接仍在线）" span${was}))`,
    `div.log-row.resumed(time"--:--:--.---" span.marker div(strong"数据流恢复" span"停滞持续 1 分 1.0 秒 · ${was.slice(1)}))`,
  ]);
  view.clearTimeline();
  assert.equal(outline(timeline), 'div');
});

test('the limits line says each known direction, and hints only when the browser limits', () => {
  // [limited_by, line hidden, items, hint or null when hidden]
  const CASES = [
    [null, true, [], null],
    [{ download: { verdict: 'bogus' } }, true, [], null],
    [{ download: { verdict: 'client', client: 0.82 }, upload: { verdict: 'link', link: 0.97 } }, false,
      ['span.limit-item.limit-client"下行 受限于本机浏览器 82%"', 'span.limit-item.limit-link"上行 受限于链路 97%"'],
      '浏览器已到上限：可增加线程数、换一台设备，或用 zandrel-load 测试'],
    [{ upload: { verdict: 'unknown' } }, false, ['span.limit-item.limit-unknown"上行 瓶颈未明"'], ''],
  ];
  for (const [limitedBy, hidden, items, hint] of CASES) {
    const { doc, view } = setUp();
    view.renderSnapshot({ state: 'running', limited_by: limitedBy }, []);
    const got = [doc.at('.limit-line').hidden, doc.at('.limit-line .limit-items').children.map(outline)];
    const h = doc.at('.limit-line .limit-hint');
    got.push(hidden ? null : h.hidden ? '' : h.textContent);
    assert.deepEqual(got, [hidden, items, hint], JSON.stringify(limitedBy));
  }
});

test('the resources, the client line and the responsiveness strip from the host\'s answers', () => {
  const { doc, view } = setUp();
  const resources = () => ['#cpu-total', '#cpu-cores', '#memory-percent', '#memory-detail'].map((k) => doc.at(k).textContent);
  // [/api/system answer, texts shown and returned]
  const SYSTEM = [
    [{ cpu_percent: 12.34, cpu_core_percent: [{ name: 'cpu0', percent: 20 }, { name: 'cpu1', percent: 4.56 }],
      mem_used_percent: 50, mem_used_kb: 512 * 1024, mem_total_kb: 2 * 1048576 },
    ['12.3%', 'CPU0 20.0% · CPU1 4.6%', '50.0%', '512.0 MiB / 2.00 GiB']],
    [{ cpu_percent: 1, cpu_core_percent: [] }, ['1.0%', 'CPU cores —', '0.0%', '0.0 MiB / 0.0 MiB']],
    [null, ['—', 'CPU cores —', '—', '— / —']],
  ];
  for (const [sys, want] of SYSTEM) {
    const host = view.renderSystem(sys);
    assert.deepEqual([resources(), Object.values(host)], [want, want]);
  }

  // [/api/ping answer, client line]
  const PING = [
    [{ client_ip: '192.168.1.2', server_ip: '192.168.1.1', server_interface: 'br-lan', lower_interfaces: ['eth0', 'eth1'],
      link_carrier: '1' }, 'client: 192.168.1.2 → router: 192.168.1.1 · br-lan → eth0,eth1 · LINK UP'],
    [{ link_carrier: '0', lower_interfaces: [] }, 'client: — → router: — · unknown · LINK DOWN'],
    [{ link_carrier: 1 }, 'client: — → router: — · unknown · LINK UNKNOWN'],
  ];
  for (const [p, want] of PING) {
    view.renderClient(p);
    assert.equal(doc.at('#client-address').textContent, want);
  }

  const strip = () => ['.rpm-idle', '.rpm-loaded', '.rpm-p90', '.rpm-increase', '.rpm-value', '.rpm-band', '.rpm-samples']
    .map((k) => doc.at('.rpm-strip ' + k).textContent).concat(doc.at('.rpm-strip .rpm-band').className,
      doc.at('.rpm-strip').className);
  const samples = { foreign: 3, self: 2, idle: 10 };
  // [figures, live, strip texts, band class, strip class]
  const RPM = [
    [{ idle_ms: 4.25, loaded_ms: { median: 1234.5, p90: 2000 }, increase_ms: 1230.2, rpm: 48, band: 'Poor', samples }, true,
      ['4.3', '1235', '2000', '+1230', '48', '差', '探测 3 · 自身 2 · 空闲 10', 'rpm-band rpm-poor', 'rpm-live']],
    [{ idle_ms: 10, loaded_ms: { median: 8, p90: 9 }, increase_ms: -2, rpm: 7500, band: 'Excellent', samples }, false,
      // A loaded latency below the idle one is no increase, never a negative one.
      ['10.0', '8.0', '9.0', '0.0', '7500', '优秀', '探测 3 · 自身 2 · 空闲 10', 'rpm-band rpm-excellent', '']],
    // Every loaded probe timed out: said as time-outs, and no RPM beside them.
    [{ idle_ms: 1, loaded_ms: { median: null, p90: null }, increase_ms: null, rpm: null, band: null, samples, timeouts: 6 }, true,
      ['1.0', '超时', '超时', '—', '—', '—', '探测 3 · 自身 2 · 空闲 10', 'rpm-band', 'rpm-live']],
    [{ idle_ms: null, loaded_ms: { median: null, p90: null }, increase_ms: null, rpm: null, band: null, samples }, false,
      ['—', '—', '—', '—', '—', '—', '探测 3 · 自身 2 · 空闲 10', 'rpm-band', '']],
  ];
  for (const [f, live, want] of RPM) {
    view.renderResponsiveness(f, live);
    assert.deepEqual(strip(), want);
  }
});

test('the controls follow the test: start and threads while none runs, stop while it runs and is not stopping', () => {
  const { doc, view } = setUp();
  // [running, stopping, start disabled, stop disabled, threads disabled]
  const CASES = [[false, false, false, true, false], [true, false, true, false, true], [true, true, true, true, true]];
  for (const [running, stopping, ...want] of CASES) {
    view.renderControls({ running, stopping });
    assert.deepEqual(['#start', '#stop', '#threads'].map((k) => doc.at(k).disabled), want);
  }
  view.renderThreads(8);
  view.renderStreamState(3, 8);
  assert.deepEqual([doc.at('#threads').value, doc.at('#stream-state').textContent], ['8', 'FULL DUPLEX 3/8']);
});
