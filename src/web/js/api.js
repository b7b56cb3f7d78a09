// The host's HTTP API and the addresses of its streams, as seen from the page.

export function api(path) {
  return location.protocol + '//' + location.host + path;
}

export function wsAPI(path) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return scheme + '//' + location.host + path;
}

// Streams that download ask the host for a window (see DOWNLOAD_WINDOW in
// streams.js) and tell it what they have received; streams that upload ask
// for the host's counts of what it received (UPLOAD_WINDOW); with `push` the
// host also sends the session's snapshot on the stream.
export function streamURL(sessionID, index, dir, window = 0, push = false) {
  return wsAPI('/api/test/stream') +
    '?id=' + encodeURIComponent(sessionID) +
    '&thread=' + index +
    '&dir=' + dir +
    '&r=' + Math.random() +
    (window > 0 && dir !== 'ul' ? '&window=' + window : '') +
    (window > 0 && dir !== 'dl' ? '&counts=1' : '') +
    (push ? '&push=1' : '');
}

// The JSON object a GET answers with; throws for a failed request, an error
// status or an answer that is not an object.
async function getObject(path, what) {
  const res = await fetch(api(path), { cache: 'no-store' });
  if (!res.ok) throw new Error(what + ' ' + res.status);
  const answer = await res.json();
  if (!answer || typeof answer !== 'object') throw new Error('unreadable ' + what);
  return answer;
}

export function fetchStatus() {
  return getObject('/api/test/status', 'status');
}

export function fetchSeries(id) {
  return getObject('/api/test/series?id=' + encodeURIComponent(id), 'series');
}

export async function fetchSystem() {
  const res = await fetch(api('/api/system'), { cache: 'no-store' });
  if (!res.ok) throw new Error('status ' + res.status);
  return res.json();
}

// The /api/ping answer, or null when the host gave none.
export async function fetchPing() {
  const res = await fetch(api('/api/ping'), { cache: 'no-store' });
  if (!res.ok) return null;
  return res.json();
}

// The client's own link as the host sees it (/api/link); throws when there is none.
export function fetchLink() {
  return getObject('/api/link', 'link');
}

// { conflict: true } when a test runs already, else the new session.
export async function postStart(threads) {
  const res = await fetch(api('/api/test/start'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ threads }),
  });
  if (res.status === 409) return { conflict: true };
  if (!res.ok) throw new Error(await res.text());
  return { conflict: false, session: await res.json() };
}

function stopURL(sessionID) {
  return api('/api/test/stop?id=' + encodeURIComponent(sessionID));
}

// The host's snapshot after the stop, or null when it gave none.
export async function postStop(sessionID) {
  const res = await fetch(stopURL(sessionID), { method: 'POST' });
  return res.ok ? res.json() : null;
}

// A stop sent as the page goes away: it outlives the page, and nothing waits for it.
export function postStopOnUnload(sessionID) {
  try {
    fetch(stopURL(sessionID), { method: 'POST', keepalive: true }).catch(() => {});
  } catch (err) {
    // Nothing more can be done while the page goes away.
  }
}
