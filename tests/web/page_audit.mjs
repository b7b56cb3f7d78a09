// A script expression that audits the visible texts of the page it runs in,
// the same in every engine: for each text node shown (and each field that
// shows a value), its element's computed font size and the contrast of its
// colour against the background painted behind it, composed from the
// computed background colours of the element and its ancestors and the
// opacity of each. Controls that are disabled are left out, as contrast
// rules leave them out.
//
// The value: { texts, minSize, minRatio, small: [...], low: [...] }, each
// failure with the text, its size or ratio, its colours and a path of
// element names, so that a failing test says what failed.
export const MIN_SIZE_PX = 12;
export const MIN_RATIO = 4.5;        // normal text
export const MIN_RATIO_LARGE = 3.0;  // 24 px, or 18.66 px bold

export const AUDIT = `(() => {
  const MIN_SIZE = ${MIN_SIZE_PX}, MIN = ${MIN_RATIO}, MIN_LARGE = ${MIN_RATIO_LARGE};
  const parse = (c) => {
    const m = /rgba?\\(([^)]+)\\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => {
    const a = top.a + under.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (k) => (top[k] * top.a + under[k] * under.a * (1 - top.a)) / a;
    return { r: mix('r'), g: mix('g'), b: mix('b'), a };
  };
  const lum = (c) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\\s+/).join('.') : '');
  const path = (el) => { const out = []; for (let e = el; e && e !== document.body; e = e.parentElement) out.unshift(name(e)); return out.slice(-3).join(' > '); };
  // The colour painted behind el, and the opacity el is drawn with.
  const behind = (el) => {
    const layers = [];
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      opacity *= Number(cs.opacity);
      const bg = parse(cs.backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
      if (bg && bg.a >= 1) break;
    }
    const root = parse(getComputedStyle(document.documentElement).backgroundColor);
    let colour = root && root.a > 0 ? root : { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return { colour, opacity };
  };
  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const entries = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || !n.data.trim() || ['SCRIPT', 'STYLE', 'OPTION'].includes(el.tagName)) continue;
    entries.push([el, n.data.trim()]);
  }
  for (const el of document.querySelectorAll('input[type=number], input[type=text], select')) {
    const t = el.tagName === 'SELECT' ? (el.selectedOptions[0] || {}).textContent : el.value;
    if (t && t.trim()) entries.push([el, t.trim()]);
  }
  const small = [], low = [];
  let minSize = Infinity, minRatio = Infinity, texts = 0;
  for (const [el, t] of entries) {
    if (!shown(el) || el.closest(':disabled')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    texts++;
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    minSize = Math.min(minSize, size);
    if (size < MIN_SIZE) small.push({ text: t.slice(0, 40), size, at: path(el) });
    const fg = parse(cs.color);
    if (!fg) continue;
    const { colour, opacity } = behind(el);
    const drawn = over({ ...fg, a: fg.a * opacity }, colour);
    const q = ratio(drawn, colour);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    minRatio = Math.min(minRatio, q);
    if (q < (large ? MIN_LARGE : MIN)) {
      const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
      low.push({ text: t.slice(0, 40), ratio: Math.round(q * 100) / 100, fg: hex(drawn), bg: hex(colour), at: path(el) });
    }
  }
  return { texts, minSize, minRatio: Math.round(minRatio * 100) / 100, small, low };
})()`;
