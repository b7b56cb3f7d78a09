// The console page as a person first sees it: load-time texts, the client
// line, the wide and narrow layouts (the format functions have their own
// tests, in unit/). No data flows.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NARROW, WIDE, openConsole, screenshot, serverAndBrowser, text, waitFor } from './helpers.mjs';

const env = serverAndBrowser();

const IDS = [
  'app', 'status', 'download-current', 'download-peak', 'download-average', 'download-bytes',
  'upload-current', 'upload-peak', 'upload-average', 'upload-bytes', 'threads', 'dir-dl', 'dir-ul',
  'start', 'stop', 'cpu-total', 'cpu-cores', 'memory-percent', 'memory-detail', 'session-meta',
  'timeline', 'client-address', 'elapsed', 'stream-state',
];

// Selector and text content as the page stands before its script runs.
const LOAD_TEXTS = [
  ['.titlebar .title-text', 'Zandrel'],
  ['.titlebar .title-sep', '/'],
  ['.titlebar .title-sub', '内网全双工吞吐测试'],
  ['#status', '等待开始'],
  ['.metric.download .metric-head', 'DOWNLOAD路由器 → 客户端'],
  ['.metric.upload .metric-head', 'UPLOAD客户端 → 路由器'],
  ['.metric.download .metric-current', '0.0Mbps'],
  ['.metric.upload .metric-current', '0.0Mbps'],
  ['#download-current', '0.0'], ['#download-peak', '0.0'], ['#download-average', '0.0'], ['#download-bytes', '0 B'],
  ['#upload-current', '0.0'], ['#upload-peak', '0.0'], ['#upload-average', '0.0'], ['#upload-bytes', '0 B'],
  ['.metric.download .metric-stats span:nth-child(1)', '峰值 0.0'],
  ['.metric.download .metric-stats span:nth-child(2)', '平均 0.0'],
  ['.metric.download .metric-stats span:nth-child(3)', '流量 0 B'],
  ['label[for=threads]', '线程数'],
  ['.thread-note', '每线程同时建立 1 条 WS 流'],
  ['label.dir-check:has(#dir-dl)', ' 下行'],
  ['label.dir-check:has(#dir-ul)', ' 上行'],
  ['#start', '开始'],
  ['#stop', '停止'],
  ['.resource-label', 'SYSTEM'],
  ['span:has(> #cpu-total)', 'CPU 总计 —'],
  ['#cpu-cores', 'CPU0 — · CPU1 —'],
  ['span:has(> #memory-percent)', '内存 —'],
  ['#memory-detail', '— / —'],
  ['.panel-head .tag', 'LINK LOG'],
  ['.panel-head strong', '链路时间线'],
  ['#session-meta', '无活动会话'],
  ['#timeline > .empty', '链路中断后，将在此记录断线时间、恢复时间和中断时长。'],
  ['.statusbar > span:first-child', 'Zandrel 1.0.5'],
  ['#client-address', 'client: —'],
  ['#elapsed', '00:00:00'],
  ['#stream-state', 'DL 0/0 · UL 0/0'],
];

describe('page at load', () => {
  test('the markup carries every id, class and load-time text', { timeout: 30000 }, async () => {
    // With the script off, the page shows exactly what it holds before the script runs.
    const context = await env.browser.newContext({ viewport: WIDE, javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(env.server.base + '/');
    try {
      const seen = await page.evaluate((rows) => rows.map(([sel]) => {
        const node = document.querySelector(sel);
        return node ? node.textContent : null;
      }), LOAD_TEXTS);
      assert.deepEqual(LOAD_TEXTS.map(([sel], i) => [sel, seen[i]]), LOAD_TEXTS);

      const ids = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((n) => n.id));
      assert.deepEqual([...ids].sort(), [...IDS].sort());

      const facts = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const threads = q('#threads');
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          title: document.title,
          viewport: q('meta[name=viewport]').content,
          theme: q('meta[name=theme-color]').content,
          icon: [q('link[rel=icon]').getAttribute('type'), q('link[rel=icon]').getAttribute('href')],
          sheet: q('link[rel=stylesheet]').getAttribute('href'),
          lastOfBody: [document.body.lastElementChild.tagName, document.body.lastElementChild.getAttribute('src')],
          appChildren: [...q('#app').children].map((n) => n.tagName + '.' + n.className),
          logo: [q('img.title-logo').getAttribute('src'), q('img.title-logo').getAttribute('alt')],
          status: q('#status').className,
          threads: [threads.type, threads.min, threads.max, threads.step, threads.value, threads.inputMode, threads.disabled],
          dirs: [q('#dir-dl').checked, q('#dir-ul').checked, q('#dir-dl').type, q('#dir-ul').type],
          buttons: [q('#start').className, q('#start').disabled, q('#stop').className, q('#stop').disabled],
          labels: [q('section.metrics').getAttribute('aria-label'), q('section.resourcebar').getAttribute('aria-label')],
          regions: ['.workspace > section.metrics', '.workspace > section.controlbar', '.workspace > section.resourcebar',
            '.workspace > section.timeline-panel', 'article.metric.download', 'article.metric.upload',
            '#cpu-cores.core-list', '#timeline.timeline'].filter((s) => !q(s)),
          spacers: document.querySelectorAll('.spacer').length,
          dividers: document.querySelectorAll('.statusbar > i').length,
        };
      });
      assert.deepEqual(facts, {
        lang: 'zh-CN',
        charset: 'UTF-8',
        title: 'Zandrel',
        viewport: 'width=device-width,initial-scale=1',
        theme: '#111318',
        icon: ['image/png', '/icon-fill.png'],
        sheet: '/style.css',
        lastOfBody: ['SCRIPT', '/app.js'],
        appChildren: ['HEADER.titlebar', 'MAIN.workspace', 'FOOTER.statusbar'],
        logo: ['/icon-fill.png', ''],
        status: 'status idle',
        threads: ['number', '1', '64', '1', '4', 'numeric', false],
        dirs: [true, true, 'checkbox', 'checkbox'],
        buttons: ['button primary', false, 'button danger', true],
        labels: ['实时吞吐', '系统资源'],
        regions: [],
        spacers: 4,
        dividers: 2,
      });
      const icon = await page.evaluate(async () => {
        const img = document.querySelector('img.title-logo');
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      });
      assert.deepEqual(icon, [138, 138]);
    } finally {
      await context.close();
    }
  });

  test('the script fills the client line from /api/ping and the resource bar', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server);
    try {
      const ping = await (await fetch(env.server.base + '/api/ping')).json();
      const link = { 1: 'UP', 0: 'DOWN' }[ping.link_carrier] || 'UNKNOWN';
      const lower = ping.lower_interfaces?.length ? ' → ' + ping.lower_interfaces.join(',') : '';
      const want = `client: ${ping.client_ip || '—'} → router: ${ping.server_ip || '—'} · ` +
        `${ping.server_interface || 'unknown'}${lower} · LINK ${link}`;
      assert.match(want, /^client: 127\.0\.0\.1 → router: 127\.0\.0\.1 · \S+/);
      await waitFor('the client line', async () => (await text(page, 'client-address')) === want);

      await waitFor('the resource bar', async () => /^\d+\.\d%$/.test(await text(page, 'cpu-total')));
      assert.match(await text(page, 'cpu-cores'), /^CPU0 \d+\.\d% · CPU1 \d+\.\d%/);
      assert.match(await text(page, 'memory-percent'), /^\d+\.\d%$/);
      assert.match(await text(page, 'memory-detail'), /^\d+\.\d+ [MG]iB \/ \d+\.\d+ [MG]iB$/);

      // An idle host leaves the status alone; the first snapshot rewrites the counter.
      await waitFor('the stream counter', async () => (await text(page, 'stream-state')) === 'FULL DUPLEX 0/0');
      assert.equal(await text(page, 'status'), '等待开始');
      assert.deepEqual(page.consoleErrors, []);
    } finally {
      await page.context().close();
    }
  });
});

// Computed look of an element, for the layout checks below.
async function styles(page, sel, props) {
  return page.evaluate(([s, ps]) => {
    const node = document.querySelector(s);
    const cs = getComputedStyle(node);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
  }, [sel, props]);
}

async function box(page, sel) {
  return page.locator(sel).first().boundingBox();
}

describe('layout', () => {
  test('a wide window fills the viewport; only the timeline scrolls', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server, WIDE);
    try {
      await waitFor('the first snapshot', async () => (await text(page, 'stream-state')) === 'FULL DUPLEX 0/0');
      const app = await styles(page, '#app', ['height', 'overflow-y', 'display', 'flex-direction']);
      assert.deepEqual(app, { height: '800px', 'overflow-y': 'hidden', display: 'flex', 'flex-direction': 'column' });
      assert.equal((await styles(page, '.metrics', ['grid-template-columns']))['grid-template-columns'].split(' ').length, 2);
      assert.equal((await styles(page, '.metric-current strong', ['font-size']))['font-size'], '72px');
      assert.equal((await styles(page, '.titlebar', ['height']))['height'], '46px');
      assert.equal((await styles(page, '.statusbar', ['height']))['height'], '27px');
      // Disabled controls.
      assert.deepEqual(await styles(page, '#stop', ['opacity', 'cursor']), { opacity: '0.35', cursor: 'not-allowed' });
      // Status dot of the idle state.
      const dot = await page.evaluate(() => getComputedStyle(document.getElementById('status'), '::before').backgroundColor);
      assert.equal(dot, 'rgb(101, 112, 125)');
      await screenshot(page, 'console-wide-idle.png');

      // A long timeline scrolls inside its panel; a long core list is cut on one line.
      // The rows come as the host's events do, in status answers.
      const at = new Date().toISOString();
      const events = Array.from({ length: 60 }, (_, i) =>
        ({ type: i % 2 ? 'resumed' : 'interrupted', at, outage_ms: 1000, download_mbps: 1, upload_mbps: 1 }));
      await page.route('**/api/test/status', (route) => route.fulfill({ json: { state: 'idle', events } }));
      await waitFor('the timeline rows', async () => (await page.locator('#timeline .log-row').count()) === 60, 5000);
      await page.evaluate(() => {
        document.getElementById('cpu-cores').textContent =
          Array.from({ length: 64 }, (_, i) => `CPU${i} 100.0%`).join(' · ');
      });
      const scroll = await page.evaluate(() => {
        const t = document.getElementById('timeline');
        const c = document.getElementById('cpu-cores');
        return {
          pageScrolls: document.documentElement.scrollHeight > innerHeight,
          timelineScrolls: t.scrollHeight > t.clientHeight,
          atBottom: Math.abs(t.scrollTop + t.clientHeight - t.scrollHeight) <= 1,
          coreCut: c.scrollWidth > c.clientWidth,
          coreOneLine: c.getBoundingClientRect().height < 20,
        };
      });
      assert.deepEqual(scroll, { pageScrolls: false, timelineScrolls: true, atBottom: true, coreCut: true, coreOneLine: true });
      assert.equal((await styles(page, '#cpu-cores', ['text-overflow']))['text-overflow'], 'ellipsis');
    } finally {
      await page.context().close();
    }
  });

  test('the current values follow the window width between 36 and 72 px', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server, { width: 900, height: 700 });
    try {
      const size = async () => (await styles(page, '#download-current', ['font-size']))['font-size'];
      assert.equal(await size(), '54px');
      await page.setViewportSize({ width: 1400, height: 700 });
      assert.equal(await size(), '72px');
      await page.setViewportSize({ width: 721, height: 700 });
      assert.equal(await size(), '43.26px');
    } finally {
      await page.context().close();
    }
  });

  test('a narrow window stacks into one scrolling column', { timeout: 30000 }, async () => {
    const page = await openConsole(env.browser, env.server, NARROW);
    try {
      await waitFor('the first snapshot', async () => (await text(page, 'stream-state')) === 'FULL DUPLEX 0/0');
      assert.deepEqual(await styles(page, '#app', ['overflow-y']), { 'overflow-y': 'visible' });
      assert.equal((await styles(page, '.metrics', ['grid-template-columns']))['grid-template-columns'].split(' ').length, 1);
      assert.equal((await styles(page, '#download-current', ['font-size']))['font-size'], '42px');
      const hidden = await page.evaluate(() => ['.title-sub', '.thread-note', '#session-meta',
        '.statusbar > span:first-child', '.statusbar > i:first-of-type', '.controlbar .spacer', '.resourcebar .spacer']
        .filter((s) => getComputedStyle(document.querySelector(s)).display !== 'none'));
      assert.deepEqual(hidden, []);
      const shown = await page.evaluate(() => getComputedStyle(document.querySelectorAll('.statusbar > i')[1]).display);
      assert.notEqual(shown, 'none');

      // Cards one above the other; buttons share one line in equal parts.
      const down = await box(page, '.metric.download');
      const up = await box(page, '.metric.upload');
      assert.ok(up.y >= down.y + down.height, 'upload card below download card');
      assert.equal(Math.round(down.width), NARROW.width);
      const start = await box(page, '#start');
      const stop = await box(page, '#stop');
      assert.equal(Math.round(start.y), Math.round(stop.y));
      assert.ok(Math.abs(start.width - stop.width) < 1);
      assert.ok(start.width > 150, `buttons stretch (${start.width}px)`);

      // The core list stands on a line of its own, after the other items.
      const cores = await box(page, '#cpu-cores');
      const memory = await box(page, '#memory-detail');
      assert.ok(cores.y > memory.y, 'core list below the memory figures');
      assert.ok(cores.width > NARROW.width - 40, 'core list at full width');

      const panel = await box(page, '.timeline-panel');
      assert.ok(panel.height >= 320);
      assert.equal((await styles(page, '#timeline', ['max-height']))['max-height'], '420px');
      await screenshot(page, 'console-narrow-idle.png');
      // A shorter window scrolls the page as a whole.
      await page.setViewportSize({ width: NARROW.width, height: 600 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight), 'the page scrolls');
    } finally {
      await page.context().close();
    }
  });
});
