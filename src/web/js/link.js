// The client's own link as the page shows it, from the host's `/api/link`
// record. What the page says of it is made by pure functions; the class
// draws it beside the client line of the status bar and beside the limit
// line. Importing this module touches no page.

import { isLive } from './state.js';
import { text } from './texts.js';

const WIFI_SERIES = ['wifi_signal_dbm', 'wifi_tx_mbps', 'wifi_rx_mbps'];

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const nonEmpty = (v) => typeof v === 'string' && v !== '';

// A rate in Mbit/s as the line writes it: one decimal at most, none when whole.
export function linkRate(v) {
  return String(Math.round(v * 10) / 10);
}

// The latest figure of each Wi-Fi column of a series answer (null where the
// column has none): the station as the host last saw it during the test.
export function linkSeriesLatest(series) {
  const out = {};
  for (const key of WIFI_SERIES) {
    const list = series && Array.isArray(series[key]) ? series[key] : [];
    let latest = null;
    for (let i = list.length - 1; i >= 0; i--) {
      if (finite(list[i])) {
        latest = list[i];
        break;
      }
    }
    out[key] = latest;
  }
  return out;
}

// "VHT MCS 9 NSS 2 80 MHz" from a station's rate record, the parts it gives.
function phyText(rate) {
  if (!rate || typeof rate !== 'object') return '';
  const parts = [];
  if (nonEmpty(rate.standard) && rate.standard !== 'legacy') parts.push(rate.standard);
  if (finite(rate.mcs)) parts.push('MCS ' + rate.mcs);
  if (finite(rate.nss)) parts.push('NSS ' + rate.nss);
  if (finite(rate.width_mhz) && rate.width_mhz > 0) parts.push(rate.width_mhz + ' MHz');
  return parts.join(' ');
}

function wifiText(wifi, latest) {
  const tx = wifi.tx && typeof wifi.tx === 'object' ? wifi.tx : {};
  const rx = wifi.rx && typeof wifi.rx === 'object' ? wifi.rx : {};
  const pick = (...vs) => vs.find(finite) ?? null;
  const signal = pick(latest.wifi_signal_dbm, wifi.signal_dbm, wifi.signal_avg_dbm);
  const down = pick(latest.wifi_tx_mbps, tx.bitrate_mbps);
  const up = pick(latest.wifi_rx_mbps, rx.bitrate_mbps);
  const parts = [nonEmpty(wifi.band) ? text('link.wifi_band', { band: wifi.band }) : text('link.wifi')];
  if (signal !== null) parts.push(signal + ' dBm');
  if (down !== null || up !== null) {
    const rates = (down === null ? '—' : linkRate(down)) + '/' + (up === null ? '—' : linkRate(up)) + ' Mbit/s';
    const phy = phyText(tx);
    parts.push(phy ? rates + ' ' + phy : rates);
  }
  return parts.join(' · ');
}

function portText(r) {
  if (r.port_kind === 'bridge') return text('link.bridge', { port: r.port });
  const speed = finite(r.speed_mbps) && r.speed_mbps > 0 ? r.speed_mbps + ' Mbit/s' : text('link.speed_unknown');
  const duplex = r.duplex === 'full' || r.duplex === 'half' ? ' ' + text('link.duplex_' + r.duplex) : '';
  return r.port + ' · ' + speed + duplex;
}

// What the page shows of a link record, with `series` (the series answer of
// the test under way, or null) giving the station's latest signal and rates:
// `kind` 'port', 'wifi', 'reason' (nothing learned past some step: the
// host's reason, in a muted line) or 'none' (no record); `text` the line and
// `title` what a pointer over it tells besides.
export function linkView(record, series = null) {
  if (!record || typeof record !== 'object') return { kind: 'none', text: '', title: '' };
  const r = record;
  const where = [r.mac, nonEmpty(r.interface) && nonEmpty(r.port) && r.interface !== r.port
    ? r.interface + ' → ' + r.port : r.interface].filter(nonEmpty).join(' · ');
  if (r.port_kind === 'wifi' && r.wifi && typeof r.wifi === 'object') {
    return { kind: 'wifi', text: wifiText(r.wifi, linkSeriesLatest(series)), title: where };
  }
  if (nonEmpty(r.port)) return { kind: 'port', text: portText(r), title: where };
  const reason = nonEmpty(r.reason) ? r.reason : text('link.no_reason');
  return { kind: 'reason', text: text('link.reason', { reason }), title: reason };
}

// The measured average of each direction tested against the nominal rate
// the record gives for it: "↓ 94 of 100 Mbit/s port" or "↓ 120 Mbit/s at a
// 175 Mbit/s PHY rate", the two joined by " · "; '' when the record gives
// no nominal rate or nothing was measured. A station's PHY rates are those
// `series` (a series answer, or null) saw last, where it has them.
export function linkAgainst(record, averages, series = null) {
  if (!record || typeof record !== 'object' || !averages) return '';
  const key = { port: 'link.against_port', wifi_phy: 'link.against_phy' }[record.nominal_basis];
  if (!key) return '';
  const latest = key === 'link.against_phy' ? linkSeriesLatest(series) : {};
  const ways = [['↓', averages.download_mbps, latest.wifi_tx_mbps ?? record.nominal_download_mbps],
    ['↑', averages.upload_mbps, latest.wifi_rx_mbps ?? record.nominal_upload_mbps]];
  return ways.filter(([, measured, nominal]) => finite(measured) && measured > 0 && finite(nominal) && nominal > 0)
    .map(([way, measured, nominal]) => text(key, { way, measured: linkRate(measured), nominal: linkRate(nominal) }))
    .join(' · ');
}

// Draws the client's link: asked once when the page loads and again as each
// test starts and ends (not at every poll). `env` gives `line` (the element
// beside the client line), `against` (the element beside the limit line, or
// null), `fetchLink()` (the /api/link answer; throws when there is none) and
// `series()` (the series answer the page last read of the session shown,
// or null).
export class LinkLine {
  constructor(env) {
    this.env = env;
    this.record = null;   // the latest answer
    this.asked = 0;       // requests sent
    this.kept = 0;        // the latest one kept
    this.session = '';    // the session last seen, and whether it ran
    this.live = false;
    this.snap = null;
  }

  async refresh() {
    const seq = ++this.asked;
    let record;
    try {
      record = await this.env.fetchLink();
    } catch (err) {
      return;  // the line keeps what it had
    }
    if (seq < this.kept || !record || typeof record !== 'object') return;
    this.kept = seq;
    this.record = record;
    this.draw();
  }

  // Takes every snapshot the page renders: a session starting or ending asks again.
  onSnapshot(snap) {
    if (!snap || typeof snap !== 'object') return;
    const live = isLive(snap);
    const id = typeof snap.id === 'string' ? snap.id : '';
    const started = live && (!this.live || id !== this.session);
    const ended = !live && this.live;
    this.session = id;
    this.live = live;
    this.snap = snap;
    if (started || ended) this.refresh();
    this.draw();
  }

  draw() {
    const { line, against } = this.env;
    const view = linkView(this.record, this.live ? this.env.series() : null);
    if (line.textContent !== view.text) line.textContent = view.text;
    line.title = view.title;
    line.classList.toggle('link-muted', view.kind === 'reason');
    if (!against) return;
    const snap = this.snap;
    const said = snap && snap.id
      ? linkAgainst(this.record, { download_mbps: snap.average_download_mbps, upload_mbps: snap.average_upload_mbps },
        this.live ? this.env.series() : null) : '';
    against.textContent = said;
    against.hidden = said === '';
  }

  relabel() {
    this.draw();
  }
}
