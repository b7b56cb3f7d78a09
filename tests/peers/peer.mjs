// What the peer scripts share: the server's address from the command line,
// the list of checks that failed, a time limit on the whole run, the JSON
// API, and the way out: one JSON line of the figures and the failures, exit
// status 0 only when every check held.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether `pred()` holds within `ms`, looked at every 20 ms.
export async function until(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(20);
  return pred();
}

export function startPeer(script, limitMs) {
  const base = process.argv[2];
  if (!base) {
    console.error(`usage: node ${script} http://127.0.0.1:PORT`);
    process.exit(2);
  }
  const failures = [];
  setTimeout(() => {
    console.error('timed out; failures so far:', failures);
    process.exit(1);
  }, limitMs).unref();

  async function api(method, path, body) {
    const res = await fetch(base + path, { method, body });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  // Runs the checks; `run` gives the figures to print beside the failures.
  async function finish(run) {
    try {
      console.log(JSON.stringify({ ...(await run()), failures }));
    } catch (e) {
      failures.push(String(e && e.stack || e));
      console.log(JSON.stringify({ failures }));
    }
    process.exit(failures.length === 0 ? 0 : 1);
  }

  return { base, failures, check: (ok, what) => { if (!ok) failures.push(what); }, api, finish };
}
