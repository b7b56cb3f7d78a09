// A stand-in for the little of the DOM that the console's drawing uses:
// elements with a class list, text, children, data attributes and the
// properties the page sets, and a document whose lookups hand out one
// element per id or selector (made at the first lookup), so that a test
// reads what was written where with `doc.at('#status')`.

export class FakeElement {
  constructor(tag, doc) {
    this.tagName = tag.toUpperCase();
    this.ownerDocument = doc;
    this.parent = null;
    this.children = [];
    this.text = '';
    this.className = '';
    this.dataset = {};
    this.hidden = false;
    this.disabled = false;
    this.value = '';
    this.selected = false;
    this.clientWidth = 0;   // no layout: a chart never has a size
    this.clientHeight = 0;
    this.scrollTop = 0;
    this.scrollHeight = 0;
    this.listeners = {};
  }

  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join('');
  }

  set textContent(t) {
    this.replaceChildren();
    this.text = String(t);
  }

  get classList() {
    const names = () => this.className.split(' ').filter(Boolean);
    return {
      contains: (n) => names().includes(n),
      toggle: (n, on = !names().includes(n)) => {
        this.className = [...names().filter((c) => c !== n), ...(on ? [n] : [])].join(' ');
        return on;
      },
    };
  }

  append(...nodes) {
    for (const n of nodes) {
      n.remove();
      n.parent = this;
      this.children.push(n);
    }
  }

  appendChild(n) {
    this.append(n);
    return n;
  }

  replaceChildren(...nodes) {
    for (const c of this.children) c.parent = null;
    this.children = [];
    this.text = '';
    this.append(...nodes);
  }

  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }

  // Selectors of one part: a tag, classes and [data-*] names, as "button[data-action]" or ".empty".
  matches(selector) {
    const m = /^([a-z]*)((?:\.[\w-]+)*)((?:\[data-[\w-]+\])*)$/.exec(selector);
    if (!m) throw new Error('selector not faked: ' + selector);
    const [, tag, classes, attrs] = m;
    if (tag && tag.toUpperCase() !== this.tagName) return false;
    if (!classes.split('.').filter(Boolean).every((c) => this.classList.contains(c))) return false;
    const camel = (a) => a.replace(/-(\w)/g, (_, ch) => ch.toUpperCase());
    return [...attrs.matchAll(/\[data-([\w-]+)\]/g)].every(([, a]) => camel(a) in this.dataset);
  }

  querySelector(selector) {
    for (const c of this.children) {
      if (c.matches(selector)) return c;
      const inner = c.querySelector(selector);
      if (inner) return inner;
    }
    return null;
  }

  closest(selector) {
    for (let e = this; e; e = e.parent) if (e.matches(selector)) return e;
    return null;
  }

  addEventListener(type, fn) {
    this.listeners[type] = fn;
  }

  select() {
    this.selected = true;
  }

  click() {
    if (this.tagName === 'A') this.ownerDocument.downloads.push({ name: this.download, href: this.href });
  }
}

export class FakeDocument {
  constructor() {
    this.found = new Map();
    this.body = new FakeElement('body', this);
    this.downloads = [];  // the links clicked: { name, href }
  }

  // The element that `getElementById(id)` ('#' + id) or `querySelector(selector)` gave.
  at(key) {
    if (!this.found.has(key)) this.found.set(key, new FakeElement('div', this));
    return this.found.get(key);
  }

  getElementById(id) {
    return this.at('#' + id);
  }

  querySelector(selector) {
    return this.at(selector);
  }

  createElement(tag) {
    return new FakeElement(tag, this);
  }
}

// An element and what it holds as one line, e.g.
// `div.log-row.resumed(time"12:00:00" span.marker div(strong"…"))`, with
// the values of its data attributes in brackets: `button.results-action[open a1]"查看"`.
export function outline(e) {
  const data = Object.values(e.dataset);
  const head = e.tagName.toLowerCase() + e.className.split(' ').filter(Boolean).map((c) => '.' + c).join('') +
    (data.length ? '[' + data.join(' ') + ']' : '');
  const text = e.text ? '"' + e.text + '"' : '';
  return head + text + (e.children.length ? '(' + e.children.map(outline).join(' ') + ')' : '');
}

// A window around a FakeDocument with what a ResultsPanel takes from it:
// ResizeObserver (the callback kept as `resized`), URL (object URLs kept in
// `blobs`), Blob and setTimeout (callbacks kept in `later`, never run).
export function fakeWindow() {
  const win = { document: new FakeDocument(), blobs: new Map(), later: [], resized: null, Blob };
  win.ResizeObserver = class {
    constructor(fn) {
      win.resized = fn;
    }

    observe() {}
  };
  win.URL = {
    createObjectURL: (blob) => {
      const url = 'blob:' + win.blobs.size;
      win.blobs.set(url, blob);
      return url;
    },
    revokeObjectURL: (url) => win.blobs.delete(url),
  };
  win.setTimeout = (fn) => win.later.push(fn);
  return win;
}
