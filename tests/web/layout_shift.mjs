// Layout shifts as the page itself sees them, for any driver: a script to
// run before the page's own on every document, and an expression that reads
// what it gathered.
//
// The cumulative layout shift here is the sum of every 'layout-shift' entry
// without recent input, from the document's start (the observer is buffered)
// to the read; shifts within 500 ms of a click or key press count apart, as
// `inputShift`, since the browser takes them as the person's doing. Each
// entry keeps the elements that moved: a selector (the nearest id, then tags
// and classes down to the element) and how far, and the phase it fell in
// (markPhase: 'load' until the first mark).

export const LAYOUT_SHIFT_OBSERVER = `(() => {
  if (window.__layoutShifts) return;
  const shifts = window.__layoutShifts = [];
  window.__layoutPhases = [['load', 0]];
  const selectorOf = (node) => {
    let el = node && node.nodeType === Node.ELEMENT_NODE ? node : node && node.parentElement;
    if (!el) return '(gone)';
    const parts = [];
    for (; el && el.nodeType === Node.ELEMENT_NODE; el = el.parentElement) {
      if (el.id) { parts.unshift('#' + el.id); break; }
      const classes = [...el.classList].map((c) => '.' + c).join('');
      parts.unshift(el.localName + classes);
      if (el === document.body) break;
    }
    return parts.join(' > ');
  };
  const rect = (r) => [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        shifts.push({
          value: e.value, input: e.hadRecentInput, at: Math.round(e.startTime),
          sources: (e.sources || []).map((s) => ({ selector: selectorOf(s.node), from: rect(s.previousRect), to: rect(s.currentRect) })),
        });
      }
    }).observe({ type: 'layout-shift', buffered: true });
  } catch (err) {
    window.__layoutShiftError = String(err);
  }
})();`;

// From now on shifts fall in the phase `name`.
export const markPhase = (name) => `window.__layoutPhases.push([${JSON.stringify(name)}, performance.now()]), true`;

// What the observer has seen: { cls, inputShift, shifts, error }.
export const READ_LAYOUT_SHIFTS = `(() => {
  const phases = window.__layoutPhases || [['load', 0]];
  const shifts = (window.__layoutShifts || []).map((e) => ({ ...e, phase: phases.filter(([, at]) => at <= e.at).pop()[0] }));
  const sum = (list) => list.reduce((total, e) => total + e.value, 0);
  return {
    cls: sum(shifts.filter((e) => !e.input)),
    inputShift: sum(shifts.filter((e) => e.input)),
    shifts,
    error: window.__layoutShiftError || (window.__layoutShifts ? null : 'the observer is not installed'),
  };
})()`;

// The elements that moved, those in the largest shifts first, as
// "selector (2 shifts, 0.0123: x,y wxh -> x,y wxh)": how many entries named
// the element, the sum of those entries' values (an entry's value is the
// whole shift, shared by all it names), and its first move.
export function shiftedElements(shifts) {
  const by = new Map();
  for (const e of shifts) {
    for (const s of e.sources) {
      const seen = by.get(s.selector) ?? { value: 0, count: 0, first: s };
      seen.value += e.value;
      seen.count += 1;
      by.set(s.selector, seen);
    }
  }
  const box = ([x, y, w, h]) => `${x},${y} ${w}x${h}`;
  return [...by.entries()].sort((a, b) => b[1].value - a[1].value)
    .map(([selector, { value, count, first }]) =>
      `${selector} (${count} shift${count > 1 ? 's' : ''}, ${value.toFixed(4)}: ${box(first.from)} -> ${box(first.to)})`);
}

// What `seen` (READ_LAYOUT_SHIFTS) says, as lines: the counted shifts of each
// phase with the elements that moved, then those after clicks.
export function describeShifts(seen) {
  const lines = [];
  const sum = (list) => list.reduce((total, e) => total + e.value, 0).toFixed(4);
  const phases = [...new Set(seen.shifts.map((e) => e.phase))];
  for (const phase of phases) {
    const counted = seen.shifts.filter((e) => e.phase === phase && !e.input);
    if (counted.length === 0) continue;
    lines.push(`${phase}: ${sum(counted)}`, ...shiftedElements(counted).map((m) => `  ${m}`));
  }
  const byInput = seen.shifts.filter((e) => e.input);
  if (byInput.length > 0) {
    lines.push(`within 500 ms of a click, not counted: ${sum(byInput)}`, ...shiftedElements(byInput).map((m) => `  ${m}`));
  }
  return lines;
}
