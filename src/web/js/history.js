// What the results panel's history list shows, as data: made from the store
// as loaded, drawn by the panel. And the two clicks that clear it.

import { formatTime } from './format.js';
import { resultsSummaryText } from './record.js';
import { RESULTS_HISTORY_MAX } from './store.js';
import { text } from './texts.js';

// A second click on "clear" within this long of the first clears the store.
export const RESULTS_CLEAR_CONFIRM_MS = 3000;

// The list from `loaded` (ResultsStore.load's answer) and the store's
// `problem`: the count line, whether the store can be cleared (readable or
// not), a line of its own for a problem or an empty store, the count of
// entries that fail their check (listed apart, with a button that deletes
// them), and one row per entry that passes it.
export function resultsHistoryModel({ entries, results, unreadable }, problem, clearArmed) {
  let note = '';
  if (problem) note = problem;
  else if (!entries.length) note = text('history.empty');
  return {
    count: text('history.count', { n: results.length, max: RESULTS_HISTORY_MAX }),
    clear: entries.length > 0 || unreadable ? text(clearArmed ? 'history.clear_confirm' : 'history.clear') : '',
    note,
    bad: entries.length - results.length,
    rows: results.map((r) => ({
      id: r.session.id,
      when: formatTime(r.session.started_at).slice(0, 19),
      figures: resultsSummaryText(r, true),
    })),
  };
}

// A click on "clear" at `now` (ms), the first click having armed it at
// `armedAt`: whether it clears, and when the clearing is armed from now on.
export function resultsClearClick(armedAt, now) {
  if (now - armedAt < RESULTS_CLEAR_CONFIRM_MS) return { clear: true, armedAt: -Infinity };
  return { clear: false, armedAt: now };
}
