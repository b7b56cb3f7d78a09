// What the results panel's history list shows, as data: made from the store
// as loaded, drawn by the panel. And the two clicks that clear it.

import { formatTime } from './format.js';
import { resultsSummaryText } from './record.js';
import { RESULTS_HISTORY_MAX } from './store.js';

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
  else if (!entries.length) note = '暂无历史记录：每次测试停止后，结果自动保存在这里。';
  return {
    count: '本浏览器保存的结果 ' + results.length + ' / ' + RESULTS_HISTORY_MAX + '（只存在此浏览器，路由器不保存）',
    clear: entries.length > 0 || unreadable ? (clearArmed ? '再点一次确认清空' : '清空全部') : '',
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
