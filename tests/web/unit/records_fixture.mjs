// The host's records for the console's tests: its answers for the C++
// tests' fixture (tests/support/records_fixture.h), read from their golden
// files, and a short stopped session that the result tests build on.
import fs from 'node:fs';
import { resultsBuild } from '../../../src/web/js/record.js';

const GOLDEN = new URL('../../common/golden/', import.meta.url);

// The host's answer `name` (session, event, limited_by, snapshot,
// snapshot_idle, series, link, link_unknown), byte for byte as it writes
// it, parsed: a fresh
// copy each call.
export function hostAnswer(name) {
  return JSON.parse(fs.readFileSync(new URL(name + '.json', GOLDEN), 'utf8'));
}

// A stopped session of 2 s and 2 threads that started at `minute` past
// midnight, its status record with `changes` applied.
export function twoSecondSnapshot(id, minute, changes = {}) {
  return {
    id, state: 'stopped', threads: 2, started_at: `2026-01-01T00:${String(minute).padStart(2, '0')}:00Z`,
    elapsed_seconds: 2, download_bytes: 2e6, upload_bytes: 1e6, average_download_mbps: 8, average_upload_mbps: 4,
    events: [], ...changes,
  };
}

// Its series answer: 1 MB down and 0.5 MB up in each of its two seconds.
export function twoSecondSeries() {
  return { interval_seconds: 1, download_bytes: [1e6, 1e6], upload_bytes: [5e5, 5e5] };
}

// The page's result of that session, a download test, made by its own builder.
export function twoSecondResult(id, minute, changes = {}) {
  return resultsBuild(twoSecondSnapshot(id, minute, changes), twoSecondSeries(), { dir: 'dl', host: {} });
}
