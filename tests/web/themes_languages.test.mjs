// The console in two languages and two themes, readable and reachable:
//
// - in each of the three engines (engines.mjs): the language switch changes
//   the visible texts and the document's lang, and is remembered across a
//   reload, as ?lang=en is; the theme switch sets the light and the dark
//   palette and is remembered; the system's light setting is followed where
//   the driver can emulate it; every visible text is at least 12 px and
//   contrasts with what is behind it at least 4.5:1 (3:1 when large) in
//   both themes, on the idle page and during a short test (page_audit.mjs);
// - in Chromium under Playwright: the light palette under an emulated
//   light system at both widths, the phone layout without cut or dangling
//   texts, every control reached by the keyboard with a visible focus ring.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINES, engineUnsupported, launchEngine, withLimit } from './engines.mjs';
import { NARROW, Server, WIDE, openConsole, serverAndBrowser, sleep, waitFor } from './helpers.mjs';
import { AUDIT } from './page_audit.mjs';

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(143));

const READ_MS = 5000;
const LIGHT_BG = 'rgb(238, 241, 245)';  // --bg of the light palette
const DARK_BG = 'rgb(13, 15, 18)';      // --bg of the dark one

// What the page says and how, in one short script call.
const LOOK = `(() => {
  const q = (s) => document.querySelector(s);
  return {
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme || '',
    bg: getComputedStyle(document.body).backgroundColor,
    start: q('#start').textContent,
    sub: q('.title-sub').textContent,
    threads: q('label[for=threads]').textContent,
    dl: q('#dir-dl').parentElement.textContent,
    peak: q('#download-peak').parentElement.textContent,
    status: q('#status').textContent,
    empty: q('#timeline .empty') ? q('#timeline .empty').textContent : null,
    chart: q('.results-chart').getAttribute('aria-label'),
    langSwitch: q('.lang-switch').value,
    themeSwitch: q('.theme-switch').value,
    stored: [localStorage.getItem('zandrel.lang'), localStorage.getItem('zandrel.theme')],
    streams: q('#stream-state').textContent,
    card: [q('.result-card .card-title'), q('.result-card .card-empty')].map((e) => e && e.textContent),
    length: [q('.test-length').selectedOptions[0]?.textContent, q('.test-length').getAttribute('aria-label')],
  };
})()`;

// The result card and the test length, which the page writes itself.
const CARD_ZH = { card: ['测试结果', '测试结束后，结果留在这里：双向平均速率、流量、时长、负载延迟与 RPM、瓶颈和链路中断。'],
  length: ['时长 不限', '测试时长'] };
const CARD_EN = { card: ['Test result', 'When a test ends its result stays here: average each way, volume, length, loaded ' +
  'latency and RPM, the bottleneck and any interruptions.'], length: ['Length: unlimited', 'Test length'] };
const ZH = { start: '开始', sub: '内网全双工吞吐测试', threads: '线程数', dl: ' 下行', peak: '峰值 0.0', empty: '链路中断后，将在此记录断线时间、恢复时间和中断时长。' };
const EN = { start: 'Start', sub: 'LAN full-duplex throughput test', threads: 'Threads', dl: ' Download', peak: 'Peak 0.0' };

const choose = (switchClass, value) => `(() => {
  const s = document.querySelector('.${switchClass}');
  s.value = '${value}';
  s.dispatchEvent(new Event('change', { bubbles: true }));
  return s.value;
})()`;

// Every failure of the audit, as one message.
function assertReadable(audit, where) {
  assert.ok(audit.texts > 40, `${where}: ${audit.texts} texts audited`);
  assert.deepEqual(audit.small, [], `${where}: texts below 12 px`);
  assert.deepEqual(audit.low, [], `${where}: texts below their contrast`);
}

for (const engine of ENGINES) {
  const unsupported = engineUnsupported(engine);

  describe(engine, { skip: unsupported ?? false }, () => {
    let browser;
    let server;
    const look = () => withLimit(browser.evaluate(LOOK), READ_MS, 'reading the page');
    const open = async (path = '/') => {
      await browser.navigate(server.base + path);
      return waitFor('the console\'s first poll', async () => {
        const l = await look();
        return l.streams.startsWith('FULL DUPLEX') && l;
      }, 15000);
    };

    before(async () => {
      browser = await launchEngine(engine);
      server = await Server.start();
    });
    after(async () => {
      await browser?.close();
      await server?.stop();
    });

    test('the language switch changes the texts and lang, and a reload keeps it', { timeout: 60000 }, async (t) => {
      t.diagnostic(browser.version);
      let l = await open();
      assert.deepEqual({ lang: l.lang, start: l.start, sub: l.sub, threads: l.threads, dl: l.dl, peak: l.peak, empty: l.empty },
        { lang: 'zh-CN', ...ZH });
      assert.equal(l.status, '等待开始');
      assert.equal(l.langSwitch, 'zh');
      assert.deepEqual({ card: l.card, length: l.length }, CARD_ZH);

      await browser.evaluate(choose('lang-switch', 'en'));
      l = await look();
      assert.deepEqual({ lang: l.lang, start: l.start, sub: l.sub, threads: l.threads, dl: l.dl, peak: l.peak },
        { lang: 'en', ...EN });
      assert.deepEqual({ card: l.card, length: l.length }, CARD_EN, 'the card and the test length redrawn in English');
      assert.equal(l.status, 'Waiting to start');
      assert.equal(l.chart, 'Download and upload throughput per second (Mbps)');
      assert.equal(l.stored[0], 'en');

      l = await open();
      assert.deepEqual([l.lang, l.start, l.status, l.langSwitch], ['en', 'Start', 'Waiting to start', 'en']);
      assert.deepEqual({ card: l.card, length: l.length }, CARD_EN);

      await browser.evaluate(choose('lang-switch', 'zh'));
      assert.deepEqual((({ card, length }) => ({ card, length }))(await look()), CARD_ZH, 'the card redrawn in Chinese');
      l = await open();
      assert.deepEqual({ lang: l.lang, start: l.start, sub: l.sub, threads: l.threads, dl: l.dl, peak: l.peak, empty: l.empty },
        { lang: 'zh-CN', ...ZH });
      // The address may ask for English; it is kept as the choice.
      l = await open('/?lang=en');
      assert.deepEqual([l.lang, l.start, l.stored[0]], ['en', 'Start', 'en']);
      await browser.evaluate(choose('lang-switch', 'zh'));
    });

    test('the theme switch sets either palette and a reload keeps it; texts readable in both', { timeout: 60000 }, async () => {
      await open();
      for (const [theme, bg] of [['light', LIGHT_BG], ['dark', DARK_BG]]) {
        await browser.evaluate(choose('theme-switch', theme));
        let l = await look();
        assert.deepEqual([l.theme, l.bg, l.stored[1]], [theme, bg, theme]);
        l = await open();
        assert.deepEqual([l.theme, l.bg, l.themeSwitch], [theme, bg, theme]);
        for (const lang of ['zh', 'en']) {
          await browser.evaluate(choose('lang-switch', lang));
          assertReadable(await browser.evaluate(AUDIT), `${theme} ${lang} idle`);
        }
      }
      await browser.evaluate(choose('lang-switch', 'zh'));
      await browser.evaluate(choose('theme-switch', 'system'));
      assert.equal((await look()).theme, '');
    });

    test('texts stay readable in both themes during a short test', { timeout: 60000 }, async () => {
      await open();
      await browser.evaluate(`(() => {
        document.getElementById('threads').value = '2';
        return true;
      })()`);
      await browser.click('#start');
      await waitFor('the test to run', async () => {
        const snap = await server.status();
        return snap.state === 'running' && snap.active_streams === 2;
      }, 15000);
      await sleep(1500);
      for (const theme of ['light', 'dark']) {
        await browser.evaluate(choose('theme-switch', theme));
        const audit = await withLimit(browser.evaluate(AUDIT), READ_MS, 'auditing the page');
        assertReadable(audit, `${theme} running`);
      }
      await browser.evaluate('(() => { document.getElementById("stop").click(); return true; })()');
      await waitFor('the host to stop', async () => (await server.status()).state === 'stopped', 5000);
      await browser.evaluate(choose('theme-switch', 'system'));
    });

    // Only Chromium's driver here can say the system prefers light; the
    // Playwright tests below cover the same on every width.
    test('the light palette follows the system', { timeout: 30000, skip: engine !== 'chromium' && 'no media emulation in this driver' }, async () => {
      await open();
      const media = (value) => browser.call('Emulation.setEmulatedMedia',
        { features: [{ name: 'prefers-color-scheme', value }] }, browser.bare.sessionId);
      await media('light');
      assert.equal((await look()).bg, LIGHT_BG);
      assertReadable(await browser.evaluate(AUDIT), 'system light');
      await media('dark');
      assert.equal((await look()).bg, DARK_BG);
      await browser.evaluate(choose('theme-switch', 'light'));
      assert.equal((await look()).bg, LIGHT_BG, 'the switch beats the system');
      await browser.evaluate(choose('theme-switch', 'system'));
      await media('');
    });
  });
}

describe('chromium under Playwright', () => {
  const env = serverAndBrowser();

  test('an emulated light system gets the light palette, readable at both widths', { timeout: 60000 }, async () => {
    for (const viewport of [WIDE, NARROW]) {
      const page = await openConsole(env.browser, env.server, viewport, { colorScheme: 'light' });
      try {
        await waitFor('the first poll', async () => (await page.locator('#stream-state').textContent()).startsWith('FULL DUPLEX'));
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, LIGHT_BG);
        assert.equal(await page.evaluate(() => document.querySelector('meta[name=theme-color]').content), '#f7f8fa');
        for (const lang of ['zh', 'en']) {
          await page.locator('.lang-switch').selectOption(lang);
          assertReadable(await page.evaluate(AUDIT), `light ${viewport.width} ${lang}`);
        }
      } finally {
        await page.context().close();
      }
    }
  });

  test('timeline rows, limits and every status read well in both palettes', { timeout: 60000 }, async () => {
    const page = await openConsole(env.browser, env.server, WIDE);
    try {
      const at = new Date().toISOString();
      const ev = (type) => ({ type, at, outage_ms: 1500, download_mbps: 12, upload_mbps: 3 });
      const snap = {
        id: 'abcdefabcdefabcdef', state: 'stopped', threads: 2, active_streams: 0, elapsed_seconds: 9,
        events: [ev('started'), ev('interrupted'), ev('resumed'), ev('stalled'), ev('flow_resumed'), ev('stopped')],
        limited_by: { download: { verdict: 'client', link: 0.2, client: 0.9, host: 0.1 }, upload: { verdict: 'link', link: 0.95, client: 0.1, host: 0.1 } },
      };
      await page.route('**/api/test/status', (route) => route.fulfill({ json: snap }));
      await waitFor('the rows', async () => (await page.locator('#timeline .log-row').count()) === 4, 5000);
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const lang of ['zh', 'en']) {
          await page.locator('.lang-switch').selectOption(lang);
          for (const state of ['stopped', 'running', 'interrupted', 'error']) {
            await page.evaluate((s) => { document.getElementById('status').className = 'status ' + s; }, state);
            assertReadable(await page.evaluate(AUDIT), `${scheme} ${lang} ${state}`);
          }
        }
      }
      await page.locator('.lang-switch').selectOption('zh');
    } finally {
      await page.context().close();
    }
  });

  test('on a phone no text is cut or left dangling', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server, NARROW);
    try {
      await waitFor('the client line', async () => (await page.locator('#client-address').textContent()).includes('router'));
      // A long client line, as a router with a bridge and its ports gives.
      await page.evaluate(() => {
        document.getElementById('client-address').textContent =
          'client: 10.99.9.123 → router: 10.99.9.1 · br-lan → eth0.1,wlan0,wlan1 · LINK UP';
      });
      for (const lang of ['zh', 'en']) {
        await page.locator('.lang-switch').selectOption(lang);
        const cut = await page.evaluate(() => {
          const out = [];
          for (const el of document.querySelectorAll('body *')) {
            const cs = getComputedStyle(el);
            if (!el.getClientRects().length || cs.display === 'none' || el.tagName === 'CANVAS' || el.closest('.results-history')) continue;
            const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.data.trim());
            if (!own) continue;
            if (el.scrollWidth > el.clientWidth + 1 && cs.overflowX !== 'visible') out.push(el.className || el.id || el.tagName);
            const r = el.getBoundingClientRect();
            if (r.right > innerWidth + 1) out.push('past the edge: ' + (el.className || el.id || el.tagName));
          }
          return out;
        });
        // The core list is cut with an ellipsis by design only on wide screens.
        assert.deepEqual(cut, [], lang);
        const shown = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display !== 'none', sel);
        assert.equal(await shown('.title-sep'), false, 'no dangling "Zandrel /"');
        assert.equal(await shown('.title-sub'), false);
      }
      await page.locator('.lang-switch').selectOption('zh');
    } finally {
      await page.context().close();
    }
  });

  test('every control is reached by the keyboard and shows its focus', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server, WIDE);
    try {
      await waitFor('the first poll', async () => (await page.locator('#stream-state').textContent()).startsWith('FULL DUPLEX'));
      const controls = await page.evaluate(() => [...document.querySelectorAll('button, input, select')]
        .filter((el) => !el.disabled && el.getClientRects().length && !el.closest('[hidden]'))
        .map((el) => el.id || el.className || el.tagName));
      const reached = [];
      for (let i = 0; i < controls.length + 5; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const cs = getComputedStyle(el);
          return { name: el.id || el.className || el.tagName, ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 };
        });
        if (!f) continue;
        if (!reached.some((r) => r.name === f.name)) reached.push(f);
      }
      // The browser may add scrolling regions (the timeline) to the controls.
      const names = reached.map((r) => r.name);
      assert.deepEqual([...new Set(controls)].filter((c) => !names.includes(c)), [], 'controls the keyboard missed');
      assert.deepEqual(reached.filter((r) => !r.ring).map((r) => r.name), [], 'controls without a focus ring');
      const status = await page.evaluate(() => {
        const s = document.getElementById('status');
        return [s.getAttribute('role'), s.getAttribute('aria-live')];
      });
      assert.deepEqual(status, ['status', 'polite']);
    } finally {
      await page.context().close();
    }
  });
});
