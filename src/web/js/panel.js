// Writing the results panel from data: the chart, the summary of a stored
// or shared result on view, the share line and the history list. Nothing
// here fetches or reads the page back as data.

import { resultsSummaryText } from './record.js';
import { resultsDraw } from './chart.js';

const panelEl = {
  panel: document.querySelector('.results-panel'),
  summary: document.querySelector('.results-summary'),
  share: document.querySelector('.results-share'),
  link: document.querySelector('.results-link'),
  note: document.querySelector('.results-note'),
  body: document.querySelector('.results-body'),
  canvas: document.querySelector('.results-chart'),
  history: document.querySelector('.results-history'),
  historyButton: document.querySelector('.results-action[data-action="history"]'),
};

// Calls `click(action, id)` for each click on one of the panel's buttons
// and `resize()` whenever the chart's box changes size.
export function wireResultsPanel({ click, resize }) {
  panelEl.panel.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-action]');
    if (b) click(b.dataset.action, b.dataset.id || '');
  });
  new ResizeObserver(resize).observe(panelEl.body);
}

function actionButton(text, action, id) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'results-action';
  b.textContent = text;
  b.dataset.action = action;
  if (id) b.dataset.id = id;
  return b;
}

function line(className, text) {
  const d = document.createElement('div');
  d.className = className;
  d.textContent = text;
  return d;
}

// Draws the chart model (chart.js); false while the chart has no size.
export function renderResultsChart(model) {
  return resultsDraw(panelEl.canvas, panelEl.body, model);
}

// The head line of a result on view (`kind`: 'history' or 'shared'), or no
// line for the live session (null).
export function renderResultsSummary(result, kind) {
  if (!result) {
    panelEl.summary.hidden = true;
    return;
  }
  const label = document.createElement('strong');
  label.textContent = kind === 'shared' ? '分享的结果' : '历史结果';
  const figures = document.createElement('span');
  figures.className = 'results-figures';
  figures.textContent = resultsSummaryText(result);
  panelEl.summary.replaceChildren(label, figures, actionButton('返回实时', 'live'));
  panelEl.summary.hidden = false;
}

// The share line: { open, link, note }; `select` selects the link's text.
export function renderResultsShare(share, select = false) {
  panelEl.share.hidden = !share.open;
  panelEl.link.value = share.link;
  panelEl.note.textContent = share.note;
  if (select) panelEl.link.select();
}

// The history in place of the chart while `open`.
export function renderResultsHistoryOpen(open) {
  panelEl.history.hidden = !open;
  panelEl.canvas.hidden = open;
  panelEl.historyButton.classList.toggle('active', open);
}

// The history list from its model (history.js).
export function renderResultsHistory(model) {
  const head = document.createElement('div');
  head.className = 'history-head';
  const count = document.createElement('span');
  count.textContent = model.count;
  head.append(count);
  if (model.clear) head.append(actionButton(model.clear, 'clear'));
  const rows = [head];
  if (model.note) rows.push(line('history-empty', model.note));
  if (model.bad) {
    const bad = document.createElement('div');
    bad.className = 'history-head history-bad';
    const note = document.createElement('span');
    note.textContent = model.bad + ' 条记录无法解析，未列出';
    bad.append(note, actionButton('删除无法解析的记录', 'purge'));
    rows.push(bad);
  }
  for (const r of model.rows) {
    const row = document.createElement('div');
    row.className = 'history-row';
    row.dataset.id = r.id;
    const when = document.createElement('time');
    when.textContent = r.when;
    const what = document.createElement('span');
    what.className = 'history-figures';
    what.textContent = r.figures;
    const acts = document.createElement('span');
    acts.className = 'history-actions';
    acts.append(actionButton('查看', 'open', r.id), actionButton('JSON', 'json', r.id),
      actionButton('CSV', 'csv', r.id), actionButton('删除', 'delete', r.id));
    row.append(when, what, acts);
    rows.push(row);
  }
  panelEl.history.replaceChildren(...rows);
}

// Hands `text` to the browser as a download named `name`.
export function resultsDownload(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
