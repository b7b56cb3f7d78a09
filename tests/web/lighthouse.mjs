// Lighthouse over the console: the accessibility and best-practices
// categories, and cumulative layout shift, on the page as it loads (idle)
// and on the page after a short test, for the mobile and desktop presets,
// with the colour scheme emulated and the language asked for.
//
// Each case is one Lighthouse user flow in Debian's Chromium, started by
// chrome-launcher and steered through puppeteer-core:
//
//   navigation  the console loads                            -> "idle"
//   (no step)   Start clicked, a short test, Stop clicked
//   snapshot    the page as the test left it                 -> "after"
//
// The test runs between steps, unrecorded: a timespan step enables the
// Network domain in every worker, and Chromium then copies each WebSocket
// frame of the stream workers to this process, which at loopback rates runs
// out of memory within seconds; for the same reason puppeteer is connected
// with its Network domain off. So the CLS of "idle" is Lighthouse's, of the
// load, and that of "after" the page's own (layout_shift.mjs), from the
// document's start through the test and its stop.
//
// The language is asked for before the page loads, both ways a page may
// read it: the query `?lang=xx` and localStorage[LANG_KEY], written by a
// script that runs before the page's own on every document (Lighthouse
// clears the origin's storage before it navigates).
//
// By hand, against a fresh server from build/zandrel (or --base URL):
//   node tests/web/lighthouse.mjs [--preset mobile,desktop] [--state idle,after]
//     [--theme light,dark] [--lang zh,en] [--seconds 3] [--json FILE] [--base URL]
// runs every combination asked for (a theme or language not asked for is
// the browser's default, none asked), prints a table of scores and the
// failing audits with their elements, and writes every case as JSON
// (tests/web/artifacts/lighthouse.json unless told).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launch } from 'chrome-launcher';
import { desktopConfig, startFlow } from 'lighthouse';
import { screenEmulationMetrics } from 'lighthouse/core/config/constants.js';
import puppeteer from 'puppeteer-core';
import { withLimit } from './engines.mjs';
import { ARTIFACTS, CHROMIUM, Server, sleep, waitFor } from './helpers.mjs';
import { LAYOUT_SHIFT_OBSERVER, READ_LAYOUT_SHIFTS, markPhase, shiftedElements } from './layout_shift.mjs';

export const LANG_KEY = 'zandrel.lang';
export const PRESETS = ['mobile', 'desktop'];
export const STATES = ['idle', 'after'];
export const THEMES = ['light', 'dark'];
export const LANGS = ['zh', 'en'];
export const CATEGORIES = ['accessibility', 'best-practices'];
export const TEST_SECONDS = 3;
const FLOW_MS = 60000;  // one flow, its test included

// Debian's Chromium, headless, with nothing of its own reaching out; the
// sandbox is left off only for root, where Chromium refuses to start with it.
export async function launchChromium() {
  const chromeFlags = [
    '--headless', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-gpu', '--disable-quic',
  ];
  if (process.getuid?.() === 0) chromeFlags.push('--no-sandbox');
  // helpers.mjs turns the signals into an exit, so the browser ends with it.
  const chrome = await launch({ chromePath: CHROMIUM, chromeFlags, logLevel: 'silent', handleSIGINT: false });
  const killOnExit = () => chrome.kill();
  process.once('exit', killOnExit);
  try {
    const browser = await puppeteer.connect({
      browserURL: `http://127.0.0.1:${chrome.port}`, defaultViewport: null, networkEnabled: false,
    });
    return {
      browser,
      async close() {
        await browser.disconnect().catch(() => {});
        process.off('exit', killOnExit);
        chrome.kill();
      },
    };
  } catch (err) {
    process.off('exit', killOnExit);
    chrome.kill();
    throw err;
  }
}

// A case's name in tables and test titles.
export const caseName = ({ preset, theme, lang }) => [preset, theme ?? 'default', lang ?? 'default'].join(' ');

// The console's address with the language asked for.
function consoleUrl(base, lang) {
  const url = new URL('/', base);
  if (lang) url.searchParams.set('lang', lang);
  return url.href;
}

// A report's audits that lost points in `categories`: id, category, score
// and the selectors of the elements they name.
function failingAudits(lhr, categories) {
  const failing = [];
  for (const category of categories) {
    for (const ref of lhr.categories[category]?.auditRefs ?? []) {
      const audit = lhr.audits[ref.id];
      if (ref.weight === 0 || !audit || audit.score === null || audit.score >= 1) continue;
      failing.push({
        id: ref.id, category, score: audit.score, title: audit.title, value: audit.displayValue ?? null,
        selectors: selectorsOf(audit.details),
      });
    }
  }
  return failing;
}

// The selectors of the elements a report's items name (the related
// elements of an item's sub-items only where the items name none), or the
// CSS selectors they quote where they name no element (font-size).
function selectorsOf(details) {
  const nodes = (items) => (items ?? []).flatMap((item) => Object.values(item))
    .filter((value) => value && value.type === 'node' && value.selector).map((value) => value.selector);
  const quoted = (items) => (items ?? []).map((item) => item.selector)
    .map((sel) => (typeof sel === 'string' ? sel : sel?.value ?? sel?.selector)).filter((sel) => typeof sel === 'string' && sel !== '');
  const items = details?.items ?? [];
  let found = nodes(items);
  if (found.length === 0) found = items.flatMap((item) => nodes(item.subItems?.items));
  if (found.length === 0) found = quoted(items);
  return [...new Set(found)];
}

// What one step's report says: its category scores out of 100, the CLS it
// measured (null where its mode has none) and the elements that moved, and
// the failing audits.
function summarize(lhr) {
  const scores = {};
  for (const id of CATEGORIES) {
    const score = lhr.categories[id]?.score;
    scores[id] = score === undefined || score === null ? null : Math.round(score * 100);
  }
  const clsAudit = lhr.audits['cumulative-layout-shift'];
  const shifts = lhr.audits['layout-shifts'];
  return {
    scores,
    cls: typeof clsAudit?.numericValue === 'number' ? clsAudit.numericValue : null,
    shifted: selectorsOf(shifts?.details),
    failing: failingAudits(lhr, CATEGORIES),
    runWarnings: lhr.runWarnings,
  };
}

// Starts a test with the page's Start button, lets it run `seconds` once the
// host has every stream open, and stops it with the page's Stop button;
// returns once the host has stopped and the page lets Start be clicked again.
async function runShortTest(page, base, seconds) {
  const status = async () => (await fetch(new URL('/api/test/status', base))).json();
  await page.evaluate(markPhase('test'));
  await page.click('#start');
  await waitFor('the host to run the test', async () => {
    const snap = await status();
    return snap.state === 'running' && snap.active_streams === snap.threads;
  }, 15000);
  await sleep(seconds * 1000);
  await page.evaluate(markPhase('stop'));
  await page.click('#stop');
  await waitFor('the host to stop', async () => (await status()).state === 'stopped', 10000);
  await waitFor('the page to show the stop', () => page.$eval('#start', (el) => !el.disabled), 10000);
  await sleep(1500);  // the result's last figures and charts drawn
}

// One flow for `preset` with `theme` ('light'|'dark', or the browser's
// default) and `lang` ('zh'|'en', or none asked): its idle step, and with
// `after` the test and the step after it. Returns the case with a summary
// per state, what the page said of its scheme and language, and how long
// the flow took.
export async function runCase(browser, base, { preset, theme, lang, after = true, seconds = TEST_SECONDS }) {
  const started = Date.now();
  const name = caseName({ preset, theme, lang });
  const page = await browser.newPage();
  try {
    // Lighthouse emulates the preset's screen within its navigation step
    // only, and ends it with the step: the page is given it again after.
    const screen = screenEmulationMetrics[preset];
    const emulation = await page.createCDPSession();
    const emulateScreen = async () => {
      await emulation.send('Emulation.setDeviceMetricsOverride', {
        width: screen.width, height: screen.height, deviceScaleFactor: screen.deviceScaleFactor, mobile: screen.mobile,
      });
      await emulation.send('Emulation.setTouchEmulationEnabled', { enabled: screen.mobile });
    };
    if (theme) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
    if (lang) {
      await page.evaluateOnNewDocument((key, value) => {
        try { localStorage.setItem(key, value); } catch { /* storage refused */ }
      }, LANG_KEY, lang);
    }
    await page.evaluateOnNewDocument(LAYOUT_SHIFT_OBSERVER);
    const flags = {
      onlyCategories: CATEGORIES,
      onlyAudits: ['cumulative-layout-shift', 'layout-shifts'],
      logLevel: 'error',
      // The console asks the host for its status every 500 ms, and Lighthouse
      // counts each ask as a critical request: the second without one that
      // it waits for after load by default never comes.
      networkQuietThresholdMs: 250,
      maxWaitForLoad: 15000,
    };
    const flow = await startFlow(page, { config: preset === 'desktop' ? desktopConfig : undefined, flags, name });
    let shifts = null;
    await withLimit((async () => {
      await flow.navigate(consoleUrl(base, lang), { name: 'idle' });
      if (after) {
        await page.evaluate(markPhase('screen'));
        await emulateScreen();
        await sleep(500);
        await runShortTest(page, base, seconds);
        shifts = await page.evaluate(READ_LAYOUT_SHIFTS);
        await flow.snapshot({ name: 'after' });
      }
    })(), FLOW_MS, `the ${name} flow`);
    const seen = await page.evaluate(() => ({
      width: innerWidth,
      dark: matchMedia('(prefers-color-scheme: dark)').matches,
      documentLang: document.documentElement.lang,
    }));
    const [idle, snapshot] = (await flow.createFlowResult()).steps.map((step) => step.lhr);
    const states = { idle: summarize(idle) };
    if (after) {
      states.after = summarize(snapshot);
      // Without the shifts of the screen given again, the harness's own.
      const counted = shifts.shifts.filter((e) => !e.input && e.phase !== 'screen');
      states.after.cls = counted.reduce((total, e) => total + e.value, 0);
      states.after.shifted = shiftedElements(counted);
    }
    return { preset, theme: theme ?? null, lang: lang ?? null, seen, states, ms: Date.now() - started };
  } finally {
    await page.close().catch(() => {});
  }
}

// The end of a selector, enough to find the element in a table.
const shortSelector = (selector) => selector.split(' > ').slice(-2).join(' > ');

export const describeAudits = (failing) => failing.map((f) => {
  const value = f.value ? ` [${f.value}]` : '';
  return f.selectors.length ? `${f.id}${value} (${f.selectors.map(shortSelector).join(', ')})` : `${f.id}${value}`;
}).join('; ');

// Scores and failing audits as a compact table, one line per case and
// state; the full selectors are in the JSON.
export function table(results) {
  const rows = [['case', 'state', 'a11y', 'bp', 'cls', 'failing audits (elements)']];
  for (const r of results) {
    for (const [state, s] of Object.entries(r.states)) {
      rows.push([caseName(r), state, String(s.scores.accessibility ?? '-'), String(s.scores['best-practices'] ?? '-'),
        s.cls === null ? '-' : s.cls.toFixed(3), describeAudits(s.failing) || '-']);
    }
  }
  const widths = rows[0].slice(0, -1).map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  return rows.map((row) => row.map((cell, i) => (i < widths.length ? cell.padEnd(widths[i]) : cell)).join('  ')).join('\n');
}

async function main() {
  const { values } = parseArgs({
    options: {
      preset: { type: 'string', default: PRESETS.join(',') },
      state: { type: 'string', default: STATES.join(',') },
      theme: { type: 'string', default: '' },
      lang: { type: 'string', default: '' },
      seconds: { type: 'string', default: String(TEST_SECONDS) },
      json: { type: 'string', default: path.join(ARTIFACTS, 'lighthouse.json') },
      base: { type: 'string' },
    },
  });
  const list = (text, allowed) => {
    const items = text ? text.split(',') : [undefined];
    for (const item of items) if (item !== undefined && !allowed.includes(item)) throw new Error(`${item}: not one of ${allowed.join(', ')}`);
    return items;
  };
  const presets = list(values.preset, PRESETS);
  const states = list(values.state, STATES);
  const themes = list(values.theme, THEMES);
  const langs = list(values.lang, LANGS);
  const chromium = await launchChromium();
  const results = [];
  try {
    for (const preset of presets) {
      for (const theme of themes) {
        for (const lang of langs) {
          // A fresh host for each case, so that none finds another's result.
          const server = values.base ? null : await Server.start();
          const r = await runCase(chromium.browser, values.base ?? server.base, {
            preset, theme, lang, after: states.includes('after'), seconds: Number(values.seconds),
          }).finally(() => server?.stop());
          if (!states.includes('idle')) delete r.states.idle;
          results.push(r);
          process.stderr.write(`${caseName(r)}: ${(r.ms / 1000).toFixed(1)} s\n`);
        }
      }
    }
  } finally {
    await chromium.close();
  }
  console.log(table(results));
  fs.mkdirSync(path.dirname(values.json), { recursive: true });
  fs.writeFileSync(values.json, JSON.stringify(results, null, 2) + '\n');
  console.log(`\nJSON: ${values.json}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
  });
}
