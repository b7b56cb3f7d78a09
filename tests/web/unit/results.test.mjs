// The results panel's controller on a stand-in page (a fake document, a
// fixed clock, an address, storage, and a host whose series reads the test
// answers): a share fragment shown or dropped, a session kept when it stops
// and what the history then offers, the two clicks that clear it, and the
// share and export of the live session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Results } from '../../../src/web/js/results.js';
import { ResultsPanel } from '../../../src/web/js/panel.js';
import { ResultsStore } from '../../../src/web/js/store.js';
import { resultsBuild, RESULTS_SHARE_PREFIX } from '../../../src/web/js/record.js';
import { resultsBase64url, resultsEncodeShare } from '../../../src/web/js/share.js';
import { fakeWindow } from './fake_dom.mjs';

const settle = () => new Promise((resolve) => setImmediate(resolve));

const snap = (id, state, seconds) => ({
  id, state, threads: 2, started_at: '2026-01-01T00:00:00Z', elapsed_seconds: seconds,
  download_bytes: seconds * 1e6, upload_bytes: 0, average_download_mbps: 8,
});
const seriesOf = (n) => ({ interval_seconds: 1, download_bytes: Array(n).fill(1e6), upload_bytes: Array(n).fill(0) });

function setUp(hash = '') {
  const win = fakeWindow();
  const doc = win.document;
  for (const hidden of ['.results-summary', '.results-share', '.results-history']) doc.at(hidden).hidden = true;
  const page = { t: 1e12, frames: 0, replaced: [], reads: [], copied: [], clipboard: null, items: new Map() };
  const location = { origin: 'http://router', pathname: '/', search: '?x=1', hash };
  const storage = {
    getItem: (k) => page.items.get(k) ?? null,
    setItem: (k, v) => page.items.set(k, v),
    removeItem: (k) => page.items.delete(k),
  };
  const results = new Results({
    panel: new ResultsPanel(win),
    store: new ResultsStore(() => storage, 'history', () => page.t),
    fetchSeries: (id) => new Promise((resolve) => page.reads.push({ id, resolve })),
    location,
    history: {
      replaceState: (_state, _title, url) => {
        page.replaced.push(url);
        location.hash = '';
      },
    },
    clipboard: () => page.clipboard,
    frame: () => { page.frames++; },
    now: () => page.t,
    version: '1.2.3',
    dir: () => 'both',
    host: () => ({ cpu_total: '5.0%' }),
    ping: () => null,
  });
  results.connect();
  // A click on a button of the panel with these data attributes.
  const click = (action, id = '') => {
    const b = doc.createElement('button');
    Object.assign(b.dataset, id ? { action, id } : { action });
    doc.at('.results-panel').listeners.click({ target: b });
  };
  const answerReads = async (n) => {
    for (const r of page.reads.splice(0)) r.resolve(seriesOf(n));
    await settle();
  };
  return { win, doc, page, results, click, answerReads };
}

test('a share fragment is shown when it describes a result; otherwise it is said and dropped', () => {
  const shared = resultsBuild(snap('cafe0000cafe0000', 'stopped', 2), seriesOf(2), { dir: 'dl', version: '1.2.3' });
  const good = resultsEncodeShare(shared);
  const UNPARSED = '分享链接无法解析';
  // [fragment, what is on view ('' for the live session), share line note (null: closed), address replaced]
  const CASES = [
    ['', '', null, []],
    ['#other', '', null, []],
    [good, '分享的结果', null, []],
    [RESULTS_SHARE_PREFIX, '', UNPARSED, ['/?x=1']],
    [RESULTS_SHARE_PREFIX + '%%%', '', UNPARSED, ['/?x=1']],
    [RESULTS_SHARE_PREFIX + resultsBase64url('{"v":2}'), '', UNPARSED, ['/?x=1']],
    [good.slice(0, -4), '', UNPARSED, ['/?x=1']],
  ];
  for (const [hash, shown, note, replaced] of CASES) {
    const { doc, page } = setUp(hash);
    const summary = doc.at('.results-summary');
    const share = doc.at('.results-share');
    const got = [summary.hidden === false ? summary.children[0].textContent : '',
      share.hidden === false ? doc.at('.results-note').textContent : null, page.replaced];
    assert.deepEqual(got, [shown, note, replaced], hash);
    assert.equal(page.frames, 1, 'one chart drawing asked for');
  }

  // Back to the live view: the fragment goes from the address.
  const { doc, page, click } = setUp(good);
  click('live');
  assert.deepEqual([doc.at('.results-summary').hidden, page.replaced], [true, ['/?x=1']]);
});

test('a session seen running is kept when it stops, with the figures last published, and listed', async () => {
  const { doc, results, click, answerReads } = setUp();
  const rows = () => doc.at('.results-history').children.filter((c) => c.className === 'history-row').map((r) => r.dataset.id);
  results.onResponsiveness({ rpm: 900, band: 'Fair' });
  results.useFigures({ rpm: 100, band: 'Poor' });
  results.onResponsiveness({ rpm: 900, band: 'Fair' });   // published again: changes nothing
  results.onSnapshot(snap('a', 'running', 1));
  click('history');
  results.onSnapshot(snap('a', 'stopped', 3));
  await answerReads(3);
  assert.deepEqual(rows(), ['a'], 'the open list shows the kept session at once');
  assert.equal(doc.at('.results-history').hidden, false);

  click('open', 'a');
  const summary = doc.at('.results-summary');
  assert.deepEqual([summary.hidden, summary.children[0].textContent, doc.at('.results-history').hidden],
    [false, '历史结果', true], 'opened in place of the list');
  assert.match(summary.textContent, /RPM 100 Poor/);

  // Deleting the result on view goes back to the live session.
  click('delete', 'a');
  assert.deepEqual([rows(), summary.hidden], [[], true]);
  click('open', 'a');
  assert.equal(summary.hidden, true, 'a deleted result cannot be opened');
});

test('clearing the history takes a second click within 3 s of the first', () => {
  const { doc, page, results, click } = setUp();
  const result = resultsBuild(snap('b', 'stopped', 2), seriesOf(2), { dir: 'dl', version: '1.2.3' });
  results.store.put(result);
  click('open', 'b');
  click('history');
  // The clear button's text ('' when there is none) and the results stored.
  const after = () => [doc.at('.results-history').children[0].querySelector('button[data-action]')?.textContent ?? '',
    results.store.read().length];
  // [ms after the click before, then the clear button's text and the results stored]
  const CLICKS = [[0, '再点一次确认清空', 1], [3000, '再点一次确认清空', 1], [2999, '', 0]];
  const got = [];
  for (const [wait] of CLICKS) {
    page.t += wait;
    click('clear');
    got.push([wait, ...after()]);
  }
  assert.deepEqual(got, CLICKS);
  assert.equal(doc.at('.results-summary').hidden, true, 'the cleared result on view is no longer shown');
});

test('the live session is shared as a link and exported with its series read afresh', async () => {
  const { win, doc, page, results, click, answerReads } = setUp();
  const note = () => doc.at('.results-note').textContent;
  click('share');
  click('csv');
  assert.deepEqual([note(), doc.downloads], ['还没有可分享的结果', []]);

  results.onSnapshot(snap('c0ffee00c0ffee00', 'running', 2));
  await answerReads(1);
  const copied = [];
  page.clipboard = { writeText: async (text) => { copied.push(text); } };
  click('share');
  const link = doc.at('.results-link');
  assert.deepEqual([link.value.startsWith('http://router/' + RESULTS_SHARE_PREFIX), link.selected], [true, true]);
  await settle();
  assert.deepEqual([copied, note()], [[link.value], '已复制 · 链接只含摘要，数据在 # 之后，不会发送到路由器']);

  click('csv');
  await settle();
  assert.deepEqual([page.reads.map((r) => r.id), doc.downloads], [['c0ffee00c0ffee00'], []], 'the export waits for the read');
  await answerReads(2);
  const [file] = doc.downloads;
  const lines = (await win.blobs.get(file.href).text()).split('\r\n');
  assert.deepEqual([file.name.endsWith('-c0ffee00.csv'), lines.length], [true, 4], 'a header and the two intervals read');
});
