// What the results panel shows from its models, read back from a stand-in
// document: the history list, the head line of a result on view, the share
// line, and which action a click on a button asks for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ResultsPanel } from '../../../src/web/js/panel.js';
import { resultsBuild } from '../../../src/web/js/record.js';
import { fakeWindow, outline } from './fake_dom.mjs';

function setUp() {
  const win = fakeWindow();
  return { win, doc: win.document, panel: new ResultsPanel(win) };
}

test('the history list: its count line, clear button, note, unreadable entries and one row per result', () => {
  const row = (id) => ({ id, when: '2026-01-02 03:04:05', figures: '2 线程 · 下行' });
  // [what, model, the list's lines]
  const CASES = [
    ['empty', { count: '0 条', clear: '', note: '暂无', bad: 0, rows: [] },
      ['div.history-head(span"0 条")', 'div.history-empty"暂无"']],
    ['two results, one unreadable entry, clearing armed', { count: '2 条', clear: '再点一次', note: '', bad: 1, rows: [row('a1'), row('b2')] },
      ['div.history-head(span"2 条" button.results-action[clear]"再点一次")',
        'div.history-head.history-bad(span"1 条记录无法解析，未列出" button.results-action[purge]"删除无法解析的记录")',
        ...['a1', 'b2'].map((id) => `div.history-row[${id}](time"2026-01-02 03:04:05" span.history-figures"2 线程 · 下行" ` +
          `span.history-actions(button.results-action[open ${id}]"查看" button.results-action[json ${id}]"JSON" ` +
          `button.results-action[csv ${id}]"CSV" button.results-action[delete ${id}]"删除"))`)]],
  ];
  for (const [what, model, want] of CASES) {
    const { doc, panel } = setUp();
    panel.renderHistory(model);
    panel.renderHistory(model);   // drawn again: replaced, not added to
    assert.deepEqual(doc.at('.results-history').children.map(outline), want, what);
  }
});

test('a result on view gets a head line saying where it comes from; the live session none', () => {
  const result = resultsBuild({ id: 's1', state: 'stopped', threads: 2, started_at: new Date(2026, 0, 2, 3, 4, 5).toISOString(),
    elapsed_seconds: 10, download_bytes: 2048, upload_bytes: 0, average_download_mbps: 9.5, peak_download_mbps: 12 },
  null, { dir: 'dl' });
  const figures = '2026-01-02 03:04:05 · 2 线程 · 下行 · 00:00:10 · ↓ 平均 9.5 / 峰值 12.0 Mbps · 2.0 KiB · ↑ 平均 0.0 / 峰值 0.0 Mbps · 0 B';
  const { doc, panel } = setUp();
  const summary = doc.at('.results-summary');
  for (const [kind, label] of [['history', '历史结果'], ['shared', '分享的结果']]) {
    panel.renderSummary(result, kind);
    assert.deepEqual([summary.hidden, outline(summary)],
      [false, `div(strong"${label}" span.results-figures"${figures}" button.results-action[live]"返回实时")`]);
  }
  panel.renderSummary(null);
  assert.equal(summary.hidden, true);
});

test('the share line, the history in place of the chart, and the clicks handed on', () => {
  const { win, doc, panel } = setUp();
  panel.renderShare({ open: true, link: 'http://r/#result=x', note: '已复制' }, true);
  assert.deepEqual([doc.at('.results-share').hidden, doc.at('.results-link').value, doc.at('.results-link').selected,
    doc.at('.results-note').textContent], [false, 'http://r/#result=x', true, '已复制']);

  const open = () => [doc.at('.results-history').hidden, doc.at('.results-chart').hidden,
    doc.at('.results-action[data-action="history"]').className];
  panel.renderHistoryOpen(true);
  assert.deepEqual(open(), [false, true, 'active']);
  panel.renderHistoryOpen(false);
  assert.deepEqual(open(), [true, false, '']);

  const clicks = [];
  let resized = 0;
  panel.wire({ click: (action, id) => clicks.push([action, id]), resize: () => resized++ });
  panel.renderHistory({ count: '', clear: '清空', note: '', bad: 0, rows: [{ id: 'a1', when: '', figures: '' }] });
  const button = doc.at('.results-history').querySelector('button[data-action]');
  const del = doc.at('.results-history').querySelector('.history-row').querySelector('span.history-actions').children[3];
  // A click inside a button counts as one on it; a click beside the buttons is none.
  for (const target of [button, del, del.appendChild(doc.createElement('span')), doc.at('.results-history')]) {
    doc.at('.results-panel').listeners.click({ target });
  }
  win.resized();
  assert.deepEqual([clicks, resized], [[['clear', ''], ['delete', 'a1'], ['delete', 'a1']], 1]);
});

test('a download is a link clicked with the text as an object URL, revoked later', async () => {
  const { win, doc, panel } = setUp();
  panel.download('r.csv', 'text/csv', 'a,b\r\n');
  const [link] = doc.downloads;
  const blob = win.blobs.get(link.href);
  assert.deepEqual([link.name, blob.type, await blob.text(), doc.body.children.length], ['r.csv', 'text/csv', 'a,b\r\n', 0]);
  win.later.forEach((fn) => fn());
  assert.equal(win.blobs.size, 0);
});
