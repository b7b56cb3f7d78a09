// What the page tells a person about the test's connection beside the
// figures: the host unreachable or silent, restarted, the link interrupted
// or the flow stalled, each since when, and whether the figures shown are
// stale. Pure: every moment comes in as an argument (ms since the epoch).

import { formatTime } from './format.js';
import { text } from './texts.js';

// A running test whose host has not answered a status request for this long
// (none failed, none came back) is shown as not answering.
export const LINK_SILENCE_MS = 3000;

// `input`: `running` and `stopping` (the page's test flags), `lost` (the
// host lost this page's test: it restarted) and `lostAt`, `failingSince`
// (the first of the status requests that have failed in a row, else null),
// `lastAnswerAt` (the latest status answer, or the start), `snap` (the
// latest snapshot shown) and `now`. Gives `kind` ('' when all is well, or
// 'unreachable', 'silent', 'restarted', 'interrupted', 'stalled'), `since`
// (ms, NaN when unknown) and `stale` (the figures shown are not current).
export function linkState(input) {
  const { running, stopping, lost, lostAt, failingSince, lastAnswerAt, snap, now } = input;
  const none = { kind: '', since: NaN, stale: false };
  if (lost) return { kind: 'restarted', since: lostAt, stale: true };
  if (!running || stopping) return none;
  if (failingSince !== null && failingSince !== undefined) {
    // Since the host was last heard, when that was before the first failure.
    const since = Number.isFinite(lastAnswerAt) ? Math.min(lastAnswerAt, failingSince) : failingSince;
    return { kind: 'unreachable', since, stale: true };
  }
  if (Number.isFinite(lastAnswerAt) && now - lastAnswerAt > LINK_SILENCE_MS) {
    return { kind: 'silent', since: lastAnswerAt, stale: true };
  }
  if (!snap || typeof snap !== 'object') return none;
  if (snap.state === 'interrupted') {
    const at = Date.parse(snap.interrupted_at);
    return { kind: 'interrupted', since: Number.isFinite(at) ? at : NaN, stale: true };
  }
  if (snap.state !== 'running') return none;
  const events = Array.isArray(snap.events) ? snap.events : [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (!e || typeof e !== 'object') continue;
    if (e.type === 'flow_resumed' || e.type === 'resumed' || e.type === 'started') break;
    if (e.type === 'stalled') {
      const at = Date.parse(e.at);
      return { kind: 'stalled', since: Number.isFinite(at) ? at : NaN, stale: true };
    }
  }
  return none;
}

// The line that says the state: what, since when (the local time of day)
// and for how long; '' when all is well.
export function linkStateText(s, now) {
  if (!s.kind) return '';
  const known = Number.isFinite(s.since);
  const since = known ? formatTime(new Date(s.since).toISOString()).slice(11, 19) : '—';
  const lasted = known ? text('state.seconds', { n: Math.max(0, Math.floor((now - s.since) / 1000)) }) : '—';
  return text('state.' + s.kind, { since, for: lasted });
}
