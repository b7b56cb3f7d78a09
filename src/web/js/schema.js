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
    wifi_signal_dbm: 'null_blank',
    wifi_tx_mbps: 'null_blank',
    wifi_rx_mbps: 'null_blank',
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
  wifi_rate: Object.freeze({
    bitrate_mbps: 'null_blank',
    standard: 'always',
    mcs: 'null_blank',
    nss: 'null_blank',
    width_mhz: 'always',
  }),
  wifi_station: Object.freeze({
    mac: 'always',
    signal_dbm: 'null_blank',
    signal_avg_dbm: 'null_blank',
    tx: 'null_blank',
    rx: 'null_blank',
    expected_throughput_mbps: 'null_blank',
    tx_retries: 'null_blank',
    tx_failed: 'null_blank',
    connected_seconds: 'null_blank',
    frequency_mhz: 'null_blank',
    band: 'always',
  }),
  link: Object.freeze({
    client_ip: 'always',
    server_ip: 'always',
    server_interface: 'always',
    mac: 'always',
    interface: 'always',
    port: 'always',
    port_kind: 'always',
    speed_mbps: 'null_blank',
    duplex: 'always',
    wifi: 'null_blank',
    reason: 'always',
    nominal_basis: 'always',
    nominal_download_mbps: 'null_blank',
    nominal_upload_mbps: 'null_blank',
    goodput_share: 'always',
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
export const WIFI_RATE = keyNames(SCHEMA.wifi_rate);
export const WIFI_STATION = keyNames(SCHEMA.wifi_station);
export const LINK = keyNames(SCHEMA.link);

function keyNames(record) {
  return Object.freeze(Object.fromEntries(Object.keys(record).map((k) => [k, k])));
}
