// The history of results, kept only in this browser's storage (never on the
// host): one JSON list per host, newest first.

import { resultsChecked, resultsFromStored } from './checks.js';
import { resultsFiguresCopy, resultsForStorage } from './record.js';
import { text } from './texts.js';

export const RESULTS_HISTORY_MAX = 50;  // results kept per host

export function resultsHistoryKey(host) {
  return 'zandrel.history.v1:' + host;
}

// The session id a stored entry claims, whether or not it passes its check.
export function resultsEntryID(entry) {
  const ses = entry && typeof entry === 'object' ? entry.session : null;
  return ses && typeof ses === 'object' && typeof ses.id === 'string' ? ses.id : null;
}

// `storage()` gives the Storage to use (it may throw when the browser has
// none), `now()` the wall clock in ms (an entry's saved_at); `problem` says,
// after each access, what went wrong, or ''.
export class ResultsStore {
  constructor(storage, key, now) {
    this.storage = storage;
    this.key = key;
    this.now = now;
    this.problem = '';
  }

  // The store as it stands: `entries`, its list as stored (entries that fail
  // their check included, so that a write keeps them until they are
  // deleted), `results`, the entries that pass it, rebuilt, in the same
  // order, and `unreadable` when the store's text is not a JSON list at all.
  load() {
    let stored;
    try {
      stored = this.storage().getItem(this.key);
    } catch (err) {
      this.problem = text('store.unreadable');
      return { entries: [], results: [], unreadable: false };
    }
    this.problem = '';
    let list = null;
    try {
      list = JSON.parse(stored || '[]');
    } catch (err) {
      // Not JSON: said below.
    }
    if (!Array.isArray(list)) {
      this.problem = text('store.unparsable');
      return { entries: [], results: [], unreadable: true };
    }
    const results = [];
    for (const entry of list) {
      const r = resultsChecked(resultsFromStored, entry);
      if (r) results.push(r);
    }
    return { entries: list, results, unreadable: false };
  }

  // The stored results that pass their check, newest first.
  read() {
    return this.load().results;
  }

  // Writes the list, newest first; when the browser refuses for lack of room
  // the oldest entries go until it fits. Returns whether it was written.
  write(list) {
    const kept = list.slice(0, RESULTS_HISTORY_MAX);
    for (;;) {
      try {
        this.storage().setItem(this.key, JSON.stringify(kept));
        this.problem = '';
        return true;
      } catch (err) {
        if (kept.length > 1 && err && err.name === 'QuotaExceededError') {
          kept.pop();
          continue;
        }
        this.problem = text('store.full');
        return false;
      }
    }
  }

  // Keeps `result` as the newest entry, in place of an older one of its session.
  put(result) {
    if (!result || !result.session.id) return;
    const list = this.load().entries.filter((r) => resultsEntryID(r) !== result.session.id);
    list.unshift(resultsForStorage(result, this.now()));
    this.write(list);
  }

  // Gives the stored result `saved` the responsiveness `figures` (which may
  // settle after its test stopped) and stores it again, unless its entry
  // was deleted (or the store cleared) since: that stays gone. Returns
  // whether it stored it.
  follow(saved, figures) {
    const now = resultsFiguresCopy(figures);
    if (JSON.stringify(now) === JSON.stringify(saved.responsiveness)) return false;
    saved.responsiveness = now;
    if (!this.read().some((r) => r.session.id === saved.session.id)) return false;
    this.put(saved);
    return true;
  }

  delete(id) {
    this.write(this.load().entries.filter((r) => resultsEntryID(r) !== id));
  }

  // Deletes the stored entries that fail their check, keeping the others as stored.
  purge() {
    const { entries } = this.load();
    this.write(entries.filter((r) => resultsChecked(resultsFromStored, r) !== null));
  }

  clear() {
    try {
      this.storage().removeItem(this.key);
    } catch (err) {
      this.problem = text('store.unavailable');
    }
  }
}
