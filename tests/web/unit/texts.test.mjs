// The console's texts in two languages: both maps complete and alike, the
// Chinese ones exactly the page's own (index.html as served, and the texts
// its script has always written), no text of the page left outside
// texts.js, and what the page wrote from data written again in the other
// language when the switch changes it. And the theme's choice.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LANGUAGES, TEXTS, language, languageChoice, setLanguage, text } from '../../../src/web/js/texts.js';
import { keepSpaces } from '../../../src/web/js/page_texts.js';
import { THEMES, applyTheme, themeChoice, themeShown } from '../../../src/web/js/theme.js';
import { formatOutage } from '../../../src/web/js/format.js';
import { View } from '../../../src/web/js/render.js';
import { FakeDocument } from './fake_dom.mjs';

const WEB = new URL('../../../src/web/', import.meta.url);
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

afterEach(() => setLanguage('zh'));

const names = (t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both languages have every key, none empty, with the same {names}; English has no Chinese', () => {
  assert.deepEqual(LANGUAGES, ['zh', 'en']);
  assert.deepEqual(Object.keys(TEXTS.en).sort(), Object.keys(TEXTS.zh).sort());
  for (const key of Object.keys(TEXTS.zh)) {
    for (const lang of LANGUAGES) assert.ok(TEXTS[lang][key].trim() !== '', `${lang} ${key} is empty`);
    assert.deepEqual(names(TEXTS.en[key]), names(TEXTS.zh[key]), key);
    // The language switch's label names both languages on purpose.
    if (key !== 'page.language') assert.ok(!CJK.test(TEXTS.en[key]), `en ${key}: ${TEXTS.en[key]}`);
  }
});

test('a text fills its {names}, falls back to the key, and the language is one of two', () => {
  assert.equal(text('history.count', { n: 3, max: 50 }), '本浏览器保存的结果 3 / 50（只存在此浏览器，路由器不保存）');
  assert.equal(text('status.interrupted', {}), '链路中断 {at}');
  assert.equal(text('no.such.key'), 'no.such.key');
  // [asked, language then]
  for (const [asked, now] of [['en', 'en'], ['zh', 'zh'], ['fr', 'zh'], [undefined, 'zh'], ['EN', 'zh']]) {
    setLanguage('en');
    assert.equal(setLanguage(asked), now, String(asked));
    assert.equal(language(), now);
  }
  setLanguage('en');
  assert.equal(text('history.count', { n: 3, max: 50 }), 'Results saved in this browser 3 / 50 (kept only in this browser, never on the router)');
  assert.equal(formatOutage(61500), '1 min 1.5 s');
});

test('the language a page opens in: ?lang=, else the stored choice, else Chinese', () => {
  // [query, stored, language]
  const CASES = [
    [null, null, 'zh'], ['en', null, 'en'], [null, 'en', 'en'], ['zh', 'en', 'zh'],
    ['fr', 'en', 'en'], ['', 'xx', 'zh'], [null, 'zh', 'zh'],
  ];
  for (const [query, stored, lang] of CASES) assert.equal(languageChoice(query, stored), lang, `${query} ${stored}`);
});

// The element's own texts and its data-text keys, for each element of the
// page that names keys, read from the HTML as served; and each
// data-text-label with the element's aria-label.
function pageKeys(html) {
  const VOID = new Set(['input', 'img', 'meta', 'link', 'br']);
  const found = [];
  for (const m of html.matchAll(/<([a-z]+)\b[^>]*\bdata-text="([^"]+)"[^>]*>/g)) {
    const own = [];
    let depth = 0;
    const rest = html.slice(m.index + m[0].length);
    for (const t of rest.matchAll(/<(\/?)([a-z0-9]+)[^>]*>|([^<]+)/g)) {
      if (t[3] !== undefined) {
        if (depth === 0 && t[3].trim()) own.push(t[3]);
      } else if (t[1]) {
        if (depth === 0) break;
        depth--;
      } else if (!VOID.has(t[2])) depth++;
    }
    found.push({ keys: m[2].split(' '), own });
  }
  const labels = [...html.matchAll(/<[a-z]+\b([^>]*\bdata-text-label="[^"]+"[^>]*)>/g)].map((m) => ({
    key: /data-text-label="([^"]+)"/.exec(m[1])[1], label: /aria-label="([^"]+)"/.exec(m[1])[1],
  }));
  return { found, labels };
}

test('the Chinese texts are the page\'s own, byte for byte', () => {
  const html = fs.readFileSync(new URL('index.html', WEB), 'utf8');
  const { found, labels } = pageKeys(html);
  assert.ok(found.length >= 30 && labels.length >= 5, `${found.length} texts, ${labels.length} labels`);
  for (const { keys, own } of found) {
    assert.deepEqual(own.map((t) => t.trim()), keys.map((k) => TEXTS.zh[k]), keys.join(' '));
  }
  for (const { key, label } of labels) assert.equal(TEXTS.zh[key], label, key);
  // Texts the page's script has always written.
  const SCRIPT_TEXTS = {
    'page.status': '等待开始',
    'page.no_session': '无活动会话',
    'status.running': '全双工运行中',
    'status.stopped': '已停止',
    'status.unreachable': '路由器不可达，等待重连',
    'event.interrupted': '连接中断',
    'event.resumed': '连接恢复，继续压测',
    'event.stalled': '数据流停滞（连接仍在线）',
    'event.flow_resumed': '数据流恢复',
  };
  for (const [key, zh] of Object.entries(SCRIPT_TEXTS)) assert.equal(TEXTS.zh[key], zh, key);
  assert.equal(text('status.interrupted', { at: 'T' }), '链路中断 T');
  assert.equal(text('event.speeds', { dl: '1.0', ul: '2.0' }), '中断前 ↓ 1.0 Mbps · ↑ 2.0 Mbps');
  assert.equal(text('event.resumed_detail', { outage: '999 ms', speeds: 'S' }), '中断持续 999 ms · S');
  assert.equal(text('event.flow_resumed_detail', { outage: '1.00 秒', speeds: 'S' }), '停滞持续 1.00 秒 · S');
  // The keys of texts the script replaces stand nowhere in the page as keys.
  assert.ok(!/data-text="[^"]*status/.test(html) && !/id="status"[^>]*data-text/.test(html));
});

test('no text of the page stands outside texts.js', () => {
  const files = ['app.js', ...fs.readdirSync(new URL('js/', WEB)).map((f) => 'js/' + f)]
    .filter((f) => f.endsWith('.js') && !['js/texts.js', 'js/result_texts.js'].includes(f));
  const found = [];
  for (const f of files) {
    fs.readFileSync(new URL(f, WEB), 'utf8').split('\n').forEach((line, i) => {
      const code = line.replace(/\/\/.*$/, '');
      if (CJK.test(code)) found.push(`${f}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});

test('a text put in keeps the spaces around the one it replaces', () => {
  // [served, text, result]
  for (const [served, value, out] of [[' 下行', 'Download', ' Download'], ['峰值 ', 'Peak', 'Peak '],
    ['\n  链路 \n', 'Link', '\n  Link \n'], ['开始', 'Start', 'Start']]) {
    assert.equal(keepSpaces(served, value), out, JSON.stringify(served));
  }
});

test('a View writes again in the new language what it wrote from data', () => {
  const doc = new FakeDocument();
  const view = new View(doc);
  view.relabel();
  assert.deepEqual([doc.at('#status').textContent, doc.at('#session-meta').textContent], ['等待开始', '无活动会话']);
  const events = [
    { type: 'interrupted', at: '', download_mbps: 5 },
    { type: 'resumed', at: '', outage_ms: 1500, download_mbps: 5, upload_mbps: 1 },
  ];
  view.renderSnapshot({ id: 'abc', state: 'running', threads: 2, limited_by: { download: { verdict: 'host', host: 1 } } }, events);
  view.renderResponsiveness({ idle_ms: 1, loaded_ms: { median: 2, p90: 3 }, increase_ms: 1, rpm: 5000, band: 'Good',
    samples: { foreign: 1, self: 2, idle: 3 } }, true);
  const shown = () => ({
    status: doc.at('#status').textContent,
    rows: doc.at('#timeline').children.map((r) => r.children[2].textContent),
    limits: doc.at('.limit-line .limit-items').textContent,
    band: doc.at('.rpm-strip .rpm-band').textContent,
    samples: doc.at('.rpm-strip .rpm-samples').textContent,
    session: doc.at('#session-meta').textContent,
  });
  const zh = shown();
  assert.deepEqual(zh, {
    status: '全双工运行中',
    rows: ['连接中断中断前 ↓ 5.0 Mbps · ↑ 0.0 Mbps', '连接恢复，继续压测中断持续 1.50 秒 · 中断前 ↓ 5.0 Mbps · ↑ 1.0 Mbps'],
    limits: '下行 受限于主机 CPU 100%',
    band: '良好',
    samples: '探测 1 · 自身 2 · 空闲 3',
    session: 'SESSION abc · 0/2 STREAMS · 00:00:00',
  });
  setLanguage('en');
  view.relabel();
  assert.deepEqual(shown(), {
    status: 'Full duplex running',
    rows: ['Connection interruptedbefore ↓ 5.0 Mbps · ↑ 0.0 Mbps',
      'Connection restored, test continuesdown for 1.50 s · before ↓ 5.0 Mbps · ↑ 1.0 Mbps'],
    limits: 'Download limited by the host CPU 100%',
    band: 'Good',
    samples: 'probes 1 · own 2 · idle 3',
    session: 'SESSION abc · 0/2 STREAMS · 00:00:00',
  });
  // A text that came from elsewhere (the host's refusal) stays as it came.
  view.setStatus('error', 'threads must be between 1 and 64');
  setLanguage('zh');
  view.relabel();
  assert.deepEqual({ ...shown(), status: doc.at('#status').textContent }, { ...zh, status: 'threads must be between 1 and 64' });
});

test('the theme follows the system unless the switch chose light or dark', () => {
  assert.deepEqual(THEMES, ['system', 'light', 'dark']);
  // [stored, system prefers light, choice, shown]
  const CASES = [
    [null, false, 'system', 'dark'], [null, true, 'system', 'light'], ['system', true, 'system', 'light'],
    ['light', false, 'light', 'light'], ['dark', true, 'dark', 'dark'], ['blue', true, 'system', 'light'],
    ['', false, 'system', 'dark'],
  ];
  for (const [stored, systemLight, choice, shown] of CASES) {
    assert.equal(themeChoice(stored), choice, String(stored));
    assert.equal(themeShown(stored, systemLight), shown, `${stored} ${systemLight}`);
  }
  const doc = { documentElement: { dataset: {} } };
  applyTheme(doc, 'light');
  assert.equal(doc.documentElement.dataset.theme, 'light');
  applyTheme(doc, 'system');
  assert.ok(!('theme' in doc.documentElement.dataset));
  applyTheme(doc, 'nonsense');
  assert.ok(!('theme' in doc.documentElement.dataset));
});
