// Writing the results panel from data: the chart, the summary of a stored
// or shared result on view, the share line and the history list. Nothing
// here fetches or reads the page back as data, and importing it touches no
// page: a ResultsPanel looks up its elements when it is made.

import { resultsSummaryText } from './record.js';
import { resultsDraw } from './chart.js';
import { text } from './texts.js';

// `win` is the page's window: a ResultsPanel writes only the elements it
// looked up in `win.document` when made, makes new ones there, and takes
// ResizeObserver, URL, Blob and setTimeout from `win` when it uses them.
export class ResultsPanel {
  constructor(win) {
    this.win = win;
    this.doc = win.document;
    const q = (selector) => this.doc.querySelector(selector);
    this.el = {
      panel: q('.results-panel'),
      summary: q('.results-summary'),
      share: q('.results-share'),
      link: q('.results-link'),
      note: q('.results-note'),
      body: q('.results-body'),
      canvas: q('.results-chart'),
      history: q('.results-history'),
      historyButton: q('.results-action[data-action="history"]'),
    };
  }

  // Calls `click(action, id)` for each click on one of the panel's buttons
  // and `resize()` whenever the chart's box changes size.
  wire({ click, resize }) {
    this.el.panel.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-action]');
      if (b) click(b.dataset.action, b.dataset.id || '');
    });
    new this.win.ResizeObserver(resize).observe(this.el.body);
  }

  actionButton(text, action, id) {
    const b = this.doc.createElement('button');
    b.type = 'button';
    b.className = 'results-action';
    b.textContent = text;
    b.dataset.action = action;
    if (id) b.dataset.id = id;
    return b;
  }

  line(className, text) {
    const d = this.doc.createElement('div');
    d.className = className;
    d.textContent = text;
    return d;
  }

  // Draws the chart model (chart.js); false while the chart has no size.
  renderChart(model) {
    return resultsDraw(this.el.canvas, this.el.body, model);
  }

  // The head line of a result on view (`kind`: 'history' or 'shared'), or no
  // line for the live session (null).
  renderSummary(result, kind) {
    const summary = this.el.summary;
    if (!result) {
      summary.hidden = true;
      return;
    }
    const label = this.doc.createElement('strong');
    label.textContent = text(kind === 'shared' ? 'summary.shared' : 'summary.history');
    const figures = this.doc.createElement('span');
    figures.className = 'results-figures';
    figures.textContent = resultsSummaryText(result);
    summary.replaceChildren(label, figures, this.actionButton(text('summary.live'), 'live'));
    summary.hidden = false;
  }

  // The share line: { open, link, note }; `select` selects the link's text.
  renderShare(share, select = false) {
    const el = this.el;
    el.share.hidden = !share.open;
    el.link.value = share.link;
    el.note.textContent = share.note;
    if (select) el.link.select();
  }

  // The history in place of the chart while `open`.
  renderHistoryOpen(open) {
    const el = this.el;
    el.history.hidden = !open;
    el.canvas.hidden = open;
    el.historyButton.classList.toggle('active', open);
  }

  // The history list from its model (history.js).
  renderHistory(model) {
    const doc = this.doc;
    const head = doc.createElement('div');
    head.className = 'history-head';
    const count = doc.createElement('span');
    count.textContent = model.count;
    head.append(count);
    if (model.clear) head.append(this.actionButton(model.clear, 'clear'));
    const rows = [head];
    if (model.note) rows.push(this.line('history-empty', model.note));
    if (model.bad) {
      const bad = doc.createElement('div');
      bad.className = 'history-head history-bad';
      const note = doc.createElement('span');
      note.textContent = text('history.bad', { n: model.bad });
      bad.append(note, this.actionButton(text('history.purge'), 'purge'));
      rows.push(bad);
    }
    for (const r of model.rows) {
      const row = doc.createElement('div');
      row.className = 'history-row';
      row.dataset.id = r.id;
      const when = doc.createElement('time');
      when.textContent = r.when;
      const what = doc.createElement('span');
      what.className = 'history-figures';
      what.textContent = r.figures;
      const acts = doc.createElement('span');
      acts.className = 'history-actions';
      acts.append(this.actionButton(text('history.open'), 'open', r.id), this.actionButton('JSON', 'json', r.id),
        this.actionButton('CSV', 'csv', r.id), this.actionButton(text('history.delete'), 'delete', r.id));
      row.append(when, what, acts);
      rows.push(row);
    }
    this.el.history.replaceChildren(...rows);
  }

  // Hands `text` to the browser as a download named `name`.
  download(name, type, text) {
    const { URL, Blob } = this.win;
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = this.doc.createElement('a');
    a.href = url;
    a.download = name;
    this.doc.body.appendChild(a);
    a.click();
    a.remove();
    this.win.setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
}
