// Generated at build time from the member lists of src/common/api_records.h
// by src/schema/schema_js.cpp: do not edit. The build serves what it makes
// (build/generated/web/js/schema.js); this copy is for loading the modules
// from the source tree, and a test fails while the two differ.
//
// Each record of the test API: its keys in the order the host writes them,
// each with its rule for a blank value (0, an empty text or list, a missing
// figure): 'always' written, 'omit_blank' left out, 'null_blank' written as
// null; 'columns' is a list of records written as one array per member of
// theirs, each under that member's key.
export const SCHEMA = Object.freeze({
  session: Object.freeze({
    id: 'always',
    threads: 'always',
  }),
  event: Object.freeze({
    type: 'always',
    at: 'always',
    outage_ms: 'omit_blank',
    download_mbps: 'omit_blank',
    upload_mbps: 'omit_blank',
  }),
  limit_shares: Object.freeze({
    verdict: 'always',
    link: 'always',
    client: 'always',
    host: 'always',
  }),
  limited_by: Object.freeze({
    download: 'omit_blank',
    upload: 'omit_blank',
  }),
  snapshot: Object.freeze({
    id: 'omit_blank',
    state: 'always',
    threads: 'always',
    active_streams: 'always',
    started_at: 'omit_blank',
    interrupted_at: 'omit_blank',
    elapsed_seconds: 'always',
    download_bytes: 'always',
    upload_bytes: 'always',
    download_mbps: 'always',
    upload_mbps: 'always',
    last_download_mbps: 'always',
    last_upload_mbps: 'always',
    peak_download_mbps: 'always',
    peak_upload_mbps: 'always',
    average_download_mbps: 'always',
    average_upload_mbps: 'always',
    events: 'null_blank',
    events_dropped: 'omit_blank',
    rtt_download_ms: 'omit_blank',
    rtt_upload_ms: 'omit_blank',
    rtt_idle_ms: 'omit_blank',
    limited_by: 'omit_blank',
  }),
  series_point: Object.freeze({
    download_bytes: 'always',
    upload_bytes: 'always',
    rtt_download_ms: 'null_blank',
    rtt_upload_ms: 'null_blank',
  }),
  series: Object.freeze({
    id: 'always',
    state: 'always',
    threads: 'always',
    started_at: 'always',
    interval_seconds: 'always',
    points: 'columns',
    snapshot: 'always',
  }),
});

// Each record's keys by name (EVENT.type is 'type'): the console reads the
// host's members through these.
export const SESSION = keyNames(SCHEMA.session);
export const EVENT = keyNames(SCHEMA.event);
export const LIMIT_SHARES = keyNames(SCHEMA.limit_shares);
export const LIMITED_BY = keyNames(SCHEMA.limited_by);
export const SNAPSHOT = keyNames(SCHEMA.snapshot);
export const SERIES_POINT = keyNames(SCHEMA.series_point);
export const SERIES = keyNames(SCHEMA.series);

function keyNames(record) {
  return Object.freeze(Object.fromEntries(Object.keys(record).map((k) => [k, k])));
}
