// Reads the host's counters from inside the network namespace it runs in:
// one JSON request per line on stdin ({ id, url, method }), one JSON answer
// per line on stdout ({ id, at, status, body }), `at` the wall clock in ms
// when the answer arrived.
import readline from 'node:readline';

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const { id, url, method = 'GET' } = JSON.parse(line);
  let answer;
  try {
    const res = await fetch(url, { method, cache: 'no-store', signal: AbortSignal.timeout(10000) });
    const text = await res.text();
    let body = text;
    try { body = JSON.parse(text); } catch { /* not JSON */ }
    answer = { id, at: Date.now(), status: res.status, body };
  } catch (err) {
    answer = { id, at: Date.now(), error: String(err?.message ?? err) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
