// The console's record schema (js/schema.js, made from the host's member
// lists) against what the host writes: the golden answers of the shared
// fixture carry exactly the schema's keys in its order, and the console's
// checks keep every member of them that the page stores.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { resultsBuild, resultsForStorage } from '../../../src/web/js/record.js';
import { resultsFromStored } from '../../../src/web/js/checks.js';
import * as schema from '../../../src/web/js/schema.js';
import { hostAnswer } from './records_fixture.mjs';

const { SCHEMA } = schema;
const keysWithout = (record, rule) => Object.keys(record).filter((k) => record[k] !== rule);
// The series record's keys on the wire: its points' members in place of `points`.
const seriesKeys = () => Object.keys(SCHEMA.series).flatMap((k) => (SCHEMA.series[k] === 'columns' ? Object.keys(SCHEMA.series_point) : [k]));

test('every key of the host\'s answers, in order, and the blank ones as their rules say', () => {
  const full = hostAnswer('snapshot');
  // [record, its keys in the answer, the schema's]
  const CASES = [
    ['session', Object.keys(hostAnswer('session')), Object.keys(SCHEMA.session)],
    ['event', Object.keys(hostAnswer('event')), Object.keys(SCHEMA.event)],
    ['limited_by', Object.keys(hostAnswer('limited_by')), Object.keys(SCHEMA.limited_by)],
    ['limit_shares', Object.keys(full.limited_by.upload), Object.keys(SCHEMA.limit_shares)],
    ['snapshot', Object.keys(full), Object.keys(SCHEMA.snapshot)],
    ['series', Object.keys(hostAnswer('series')), seriesKeys()],
    ['link', Object.keys(hostAnswer('link')), Object.keys(SCHEMA.link)],
    ['wifi_station', Object.keys(hostAnswer('link').wifi), Object.keys(SCHEMA.wifi_station)],
    ['wifi_rate', Object.keys(hostAnswer('link').wifi.tx), Object.keys(SCHEMA.wifi_rate)],
    // A client the host knows nothing of: every member written all the same.
    ['link_unknown', Object.keys(hostAnswer('link_unknown')), keysWithout(SCHEMA.link, 'omit_blank')],
    // The idle record: each blank member left out unless its rule writes it.
    ['snapshot_idle', Object.keys(hostAnswer('snapshot_idle')), keysWithout(SCHEMA.snapshot, 'omit_blank')],
    // An event at 0: its omissible members left out.
    ['event at 0', Object.keys(full.events.at(-1)), keysWithout(SCHEMA.event, 'omit_blank')],
  ];
  for (const [what, got, want] of CASES) assert.deepEqual(got, want, what);
  assert.equal(hostAnswer('snapshot_idle').events, null);
  const series = hostAnswer('series');
  assert.ok(series.rtt_upload_ms.includes(null) && series.rtt_download_ms.includes(null));
  for (const key of ['wifi_signal_dbm', 'wifi_tx_mbps', 'wifi_rx_mbps']) assert.ok(series[key].includes(null), key);
  assert.equal(hostAnswer('link_unknown').wifi, null);
});

test('a result stored from the host\'s full answers keeps their events and series', () => {
  // Byte counts above 2^53 (the fixture's) are past what the page stores.
  const snap = { ...hostAnswer('snapshot'), download_bytes: 2 ** 40 };
  const series = hostAnswer('series');
  series.download_bytes = series.download_bytes.map((b) => Math.min(b, 2 ** 40));
  const stored = resultsFromStored(JSON.parse(JSON.stringify(resultsForStorage(resultsBuild(snap, series, {}), 0))));
  assert.deepEqual(stored.events, snap.events);
  // The page does not keep the Wi-Fi figures (yet): every other member.
  const kept = Object.keys(SCHEMA.series_point).filter((k) => !k.startsWith('wifi_'));
  for (const key of kept) assert.deepEqual(stored.series[key], series[key], key);
  assert.equal(stored.series.interval_seconds, series.interval_seconds);
  assert.equal(stored.totals.download_bytes, snap.download_bytes);
});

test('the console reads only keys the schema has', () => {
  const dir = new URL('../../../src/web/js/', import.meta.url);
  const names = { SESSION: 'session', EVENT: 'event', LIMIT_SHARES: 'limit_shares', LIMITED_BY: 'limited_by',
    SNAPSHOT: 'snapshot', SERIES_POINT: 'series_point', SERIES: 'series', WIFI_RATE: 'wifi_rate',
    WIFI_STATION: 'wifi_station', LINK: 'link' };
  assert.deepEqual(Object.keys(names).sort(), Object.keys(schema).filter((k) => k !== 'SCHEMA').sort());
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js') && f !== 'schema.js')) {
    const text = fs.readFileSync(new URL(file, dir), 'utf8');
    for (const [, constant, key] of text.matchAll(/\b(SESSION|EVENT|LIMIT_SHARES|LIMITED_BY|SNAPSHOT|SERIES_POINT|SERIES|WIFI_RATE|WIFI_STATION|LINK)\.(\w+)/g)) {
      assert.ok(Object.hasOwn(SCHEMA[names[constant]], key), `${file}: ${constant}.${key}`);
    }
  }
});
