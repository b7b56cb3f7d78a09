// Writing the page's result card and what goes with it from data: the card
// (./result_card.js's model), the test length control, the labels that mark
// the live cards as the moment and not the result, the line that says what
// the connection is doing, the stale look of figures that are no longer
// current, and the plain sentences behind the figures (titles). Nothing here
// fetches or decides; importing it touches no page: a CardView looks up its
// elements when it is made.

import { TEST_LENGTHS } from './test_length.js';
import { text } from './texts.js';

// `doc` is the page's document.
export class CardView {
  constructor(doc) {
    this.doc = doc;
    const q = (selector) => doc.querySelector(selector);
    this.el = {
      card: q('.result-card'),
      length: q('.test-length'),
      moments: [...doc.querySelectorAll('.metric-moment')],
      state: q('.link-state'),
      metrics: q('.metrics'),
      client: doc.getElementById('client-address'),
      timeline: doc.getElementById('timeline'),
    };
    this.drawn = null;  // what the card shows, as text
    this.moment = null;  // the live cards' label
  }

  make(tag, className, content = '') {
    const e = this.doc.createElement(tag);
    if (className) e.className = className;
    if (content) e.textContent = content;
    return e;
  }

  // The sentences behind the figures the page already shows.
  renderTitles() {
    const doc = this.doc;
    const titled = [
      ['#download-peak', 'peak.title'], ['#upload-peak', 'peak.title'],
      ['#download-average', 'average.title'], ['#upload-average', 'average.title'],
      ['#download-bytes', 'volume.title'], ['#upload-bytes', 'volume.title'],
      ['#download-current', 'moment.title'], ['#upload-current', 'moment.title'],
    ];
    for (const [selector, key] of titled) {
      const e = doc.querySelector(selector);
      const holder = e && e.parentElement && selector.endsWith('current') ? e : e && e.parentElement;
      if (holder) holder.title = text(key);
    }
    const rpm = [
      ['.rpm-idle', 'rpm.idle.title'], ['.rpm-loaded', 'rpm.loaded.title'], ['.rpm-p90', 'rpm.p90.title'],
      ['.rpm-increase', 'rpm.increase.title'],
    ];
    for (const [selector, key] of rpm) {
      const e = doc.querySelector('.rpm-strip ' + selector);
      if (e && e.parentElement) e.parentElement.title = text(key);
    }
    const score = doc.querySelector('.rpm-strip .rpm-score');
    if (score) score.title = text('rpm.value.title');
    const limit = doc.querySelector('.limit-line');
    if (limit) limit.title = text('limit.title');
    if (this.el.length) this.el.length.title = text('length.title');
  }

  // After a change of language: the titles in the new one, and the card,
  // the live cards' label and the test length's choices drawn anew by the
  // next render calls, whatever they show.
  relabel() {
    this.renderTitles();
    this.drawn = null;
    this.moment = null;
    if (this.el.length) this.el.length.replaceChildren();
  }

  // The test length control: its choices, the one chosen, whether it can be
  // changed now; `changed(length)` is called on a person's choice.
  renderLength(length, disabled) {
    const select = this.el.length;
    if (!select) return;
    if (select.options.length !== TEST_LENGTHS.length) {
      select.replaceChildren(...TEST_LENGTHS.map((n) => {
        const o = this.make('option', '', text('length.' + n));
        o.value = String(n);
        return o;
      }));
      select.setAttribute('aria-label', text('length.label'));
    }
    select.value = String(length);
    select.disabled = disabled;
  }

  wireLength(changed) {
    if (this.el.length) this.el.length.addEventListener('change', () => changed(this.el.length.value));
  }

  // Marks the live cards' big figures: `phase` 'live' (a test runs), 'stale'
  // (it runs, but the figure is the last one received), 'last' (the test is
  // over: the figure is its last moment) or 'idle'.
  renderMoment(phase) {
    if (phase === this.moment) return;
    this.moment = phase;
    for (const m of this.el.moments) {
      m.textContent = phase === 'idle' ? '' : text('moment.' + phase);
      m.className = 'metric-moment moment-' + phase;
    }
  }

  // The state line ('' hides it) and the stale look of the figures.
  renderState(kind, line, stale) {
    const el = this.el;
    if (el.state) {
      el.state.hidden = line === '';
      el.state.textContent = line;
      el.state.className = 'link-state' + (kind ? ' link-' + kind : '');
    }
    if (el.metrics) el.metrics.classList.toggle('is-stale', stale);
    if (el.client) el.client.classList.toggle('is-stale', stale);
  }

  // A note in the emptied timeline while no event has come: `phase`
  // 'running' (a test runs), 'ended' (the test ended without one) or ''
  // (none: the timeline as it is).
  renderTimelineNote(phase) {
    const timeline = this.el.timeline;
    if (!timeline) return;
    const note = timeline.querySelector('.timeline-note');
    const empty = !timeline.querySelector('.log-row') && !timeline.querySelector('.empty');
    const want = phase && empty ? text(phase === 'running' ? 'timeline.waiting' : 'timeline.clean') : '';
    if (!want) {
      if (note) note.remove();
    } else if (!note) {
      timeline.prepend(this.make('div', 'timeline-note', want));
    } else if (note.textContent !== want) {
      note.textContent = want;
    }
  }

  // The card: a model (result_card.js), or null with `note` ('empty' or
  // 'running') for the line it shows instead.
  renderCard(model, note = 'empty') {
    const card = this.el.card;
    if (!card) return;
    // Drawn again only when it says something else: a title being read stays.
    const key = model ? JSON.stringify(model) : note;
    if (key === this.drawn) return;
    this.drawn = key;
    const head = this.make('div', 'card-head');
    head.append(this.make('span', 'card-tag', text('card.tag')), this.make('strong', 'card-title', text('card.title')));
    if (!model) {
      head.append(this.make('span', 'card-source', ''));
      card.replaceChildren(head, this.make('div', 'card-empty', text(note === 'running' ? 'card.running' : 'card.empty')));
      card.className = 'result-card card-' + note;
      card.dataset.id = '';
      return;
    }
    head.append(this.make('span', 'card-source', [model.sourceText, model.when, model.threads].filter(Boolean).join(' · ')));

    const ways = this.make('div', 'card-ways');
    for (const w of model.ways) {
      const way = this.make('div', 'card-way card-' + w.way + (w.tested ? '' : ' card-untested'));
      const line = this.make('div', 'card-headline');
      line.append(this.make('span', 'card-way-label', w.label + ' ' + text('card.average')),
        this.make('b', 'card-average', w.average), this.make('span', 'card-unit', w.tested ? 'Mbps' : ''));
      line.title = text('average.title');
      const stats = this.make('div', 'card-way-stats');
      const stat = (cls, label, value, title) => {
        const s = this.make('span', cls, label + ' ');
        s.append(this.make('b', '', value));
        if (title) s.title = title;
        return s;
      };
      stats.append(stat('card-volume', text('card.volume'), w.volume, text('volume.title')),
        stat('card-best', w.bestLabel, w.best, ''), stat('card-peak', w.peakLabel, w.peak, text('peak.title')));
      way.append(line, stats);
      ways.append(way);
    }

    const facts = this.make('div', 'card-facts');
    const fact = (cls, label, value, title = '') => {
      const f = this.make('div', 'card-fact ' + cls);
      f.append(this.make('span', 'card-fact-label', label), this.make('span', 'card-fact-value', value));
      if (title) f.title = title;
      facts.append(f);
      return f;
    };
    fact('card-duration', text('card.duration'), model.duration);
    const lat = model.latency;
    fact('card-latency' + (lat.timedOut ? ' card-timeout' : ''), text('card.latency'), lat.latency, lat.latencyTitle);
    const rpm = fact('card-rpm' + (lat.band ? ' rpm-' + lat.band.toLowerCase() : ''), text('card.rpm'),
      lat.rpm + (lat.bandWords ? ' · ' + lat.bandWords : ''), lat.rpmTitle);
    rpm.dataset.rpm = lat.rpm;
    fact('card-timeline' + (model.troubled ? ' card-troubled' : ''), text('card.timeline'), model.timeline);
    fact('card-limits', text('card.limits'), model.limits.map((l) => l.text).join('\n'), text('limit.title'));

    card.replaceChildren(head, ways, facts);
    card.className = 'result-card card-' + model.source;
    card.dataset.id = model.id;
  }
}
