// The page's one duplex test as one state object, and its transitions as
// pure functions: each takes the state (and what happened) and gives the
// next state with the steps the page takes for it.
//
// Status answers are applied in the order their requests were sent, and an
// answer to a request sent before this page's last start or stop ended is
// dropped: it describes the session as it was before.

import { SESSION, SNAPSHOT } from './schema.js';

export function initialState() {
  return {
    sessionID: '',
    targetThreads: 0,
    running: false,
    stopping: false,
    lastEventCount: 0,  // the session's events seen, dropped ones included
    pollsSent: 0,
    pollFloor: 0,
    // The first poll that can speak about this page's session: polls sent
    // before the page knew the session may have been answered before the
    // host had it.
    sessionPollFloor: 0,
    // After a test that the host lost, the page keeps showing that test's
    // figures for as long as the host's answers describe the same state
    // (`hostKey`).
    keptFor: null,
  };
}

// Whether a status answer describes a session that runs, connected or not.
export function isLive(snap) {
  return snap[SNAPSHOT.state] === 'running' || snap[SNAPSHOT.state] === 'interrupted';
}

// Whether this page takes part in a running test of a session it knows.
export function loading(state) {
  return state.running && !state.stopping && state.sessionID !== '';
}

export function hostKey(snap) {
  return snap[SNAPSHOT.state] + ' ' + (snap[SNAPSHOT.id] || '');
}

// Whether an answer shows that the host no longer has this page's session:
// it is idle (its process started again since) or it holds another session
// that is not live.
export function sessionLost(state, snap) {
  const s = snap[SNAPSHOT.state];
  return s === 'idle' || (s === 'stopped' && snap[SNAPSHOT.id] !== state.sessionID);
}

// The thread count typed in, within 1..max; 4 for text that is no number.
export function parseThreads(text, max) {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 4;
  return Math.min(max, Math.max(1, n));
}

// A status request is sent: its sequence number.
export function pollSent(state) {
  const seq = state.pollsSent + 1;
  return { state: { ...state, pollsSent: seq }, seq };
}

// Status request `seq` failed: `unreachable` when the page says so.
export function statusFailed(state, seq) {
  if (seq < state.pollFloor) return { state, unreachable: false };
  return { state: { ...state, pollFloor: seq }, unreachable: state.running && !state.stopping };
}

// Status request `seq` was answered with `snap`. Steps, in this order:
// `drop` (nothing more), `lost` (the host lost this page's test: streams
// closed, figures kept), `render` (the snapshot is shown), then `adopt` (the
// page joins the session: streams of an earlier one closed, the thread
// count shown), `ensure` (the session's streams kept open) or `end` (the
// test stopped: streams closed).
export function statusAnswered(state, seq, snap) {
  const none = { drop: false, lost: false, render: false, adopt: false, ensure: false, end: false };
  if (seq < state.pollFloor) return { state, ...none, drop: true };
  let next = { ...state, pollFloor: seq };

  const id = snap[SNAPSHOT.id];
  const live = isLive(snap) && Boolean(id);
  if (next.running && !next.stopping && !live) {
    // Sent before the page knew its session: the host may have answered
    // before it had the session.
    if (seq < next.sessionPollFloor) return { state: next, ...none, drop: true };
    if (sessionLost(next, snap)) {
      next = { ...next, running: false, stopping: false, keptFor: hostKey(snap) };
      return { state: next, ...none, lost: true };
    }
  }
  if (next.keptFor !== null) {
    if (hostKey(snap) === next.keptFor) return { state: next, ...none, drop: true };
    next = { ...next, keptFor: null };
  }

  const steps = { ...none, render: true };
  if (live) {
    if (!next.running || next.sessionID !== id) {
      next = {
        ...next, sessionID: id, targetThreads: snap[SNAPSHOT.threads], running: true, stopping: false,
        sessionPollFloor: next.pollsSent + 1,
      };
      steps.adopt = true;
    }
    steps.ensure = true;
  } else if (snap[SNAPSHOT.state] === 'stopped') {
    next = { ...next, running: false, stopping: false };
    steps.end = true;
  }
  return { state: next, ...steps };
}

// The host accepted a start: the page runs `session` from now on.
export function started(state, session) {
  const floor = state.pollsSent + 1;
  return {
    ...state, pollFloor: floor, sessionPollFloor: floor, keptFor: null, sessionID: session[SESSION.id],
    targetThreads: session[SESSION.threads], running: true, stopping: false, lastEventCount: 0,
  };
}

export function stopBegun(state) {
  return { ...state, stopping: true };
}

// The stop's answer (or its failure) is in: answers to polls sent before are dropped.
export function stopEnded(state) {
  return { ...state, pollFloor: state.pollsSent + 1, running: false, stopping: false };
}

// The events of `snap` the timeline has not shown: entries `first` to the
// end of its list. The host keeps a session's first `head` events and its
// latest ones, and counts in `events_dropped` those it left out between the
// two: entry i is event i of the session in the head, event i + dropped
// after it. `lastEventCount` counts the session's events, dropped ones
// included.
export function timelineNews(state, snap, head) {
  const listed = snap[SNAPSHOT.events];
  const events = Array.isArray(listed) ? listed : [];
  const counted = snap[SNAPSHOT.events_dropped];
  const dropped = Number.isInteger(counted) && counted > 0 ? counted : 0;
  let first = state.lastEventCount;
  if (dropped > 0 && state.lastEventCount > head) first = Math.max(head, state.lastEventCount - dropped);
  return { state: { ...state, lastEventCount: events.length + dropped }, events: events.slice(first) };
}
