// What the browser benchmarks and screenshot tools share: the line that says
// when, on which build and on what machine a run was made, the load average,
// medians, and the folder screenshots go to. The server, the browsers and the
// network namespaces come from the test fixtures in tests/web/.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS, BINARY, REPO_ROOT } from '../../tests/web/helpers.mjs';

// The 1-, 5- and 15-minute load averages, as `uptime` prints them.
export const loadAverage = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The commit checked out (with "+changes" when the tree differs from it), or
// "unknown" outside a git checkout.
function commit() {
  try {
    const head = execFileSync('git', ['-C', REPO_ROOT, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim();
    const dirty = execFileSync('git', ['-C', REPO_ROOT, 'status', '--porcelain', '--untracked-files=no'],
      { encoding: 'utf8' }).trim();
    return dirty ? `${head}+changes` : head;
  } catch {
    return 'unknown';
  }
}

// "2027-01-03 12:50 UTC, build 78fe769 (build/zandrel), 15 cores, Linux
// 6.1.0, load average 2.57 1.17 1.69": the first line of every run.
export function machineLine() {
  const when = new Date().toISOString().slice(0, 16).replace('T', ' ');
  return `${when} UTC, build ${commit()} (${path.relative(REPO_ROOT, BINARY) || BINARY}), ` +
    `${os.cpus().length} cores, ${os.type()} ${os.release()}, load average ${loadAverage()}`;
}

// The middle of the finite values (the mean of the middle two of an even
// count), NaN when there are none.
export function median(values) {
  const s = values.filter((x) => Number.isFinite(x)).sort((x, y) => x - y);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// The folder screenshots are written to, made if missing: `given`, else
// tests/web/artifacts.
export function shotsDir(given) {
  const dir = path.resolve(given || ARTIFACTS);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
