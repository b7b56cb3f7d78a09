// Lighthouse's accessibility and best-practices scores of the console, 100
// asked of each, for the mobile and desktop presets, on the page as it
// loads and on the page after a 3 s test (lighthouse.mjs).
//
// Four flows, each on a fresh host and giving both states, cover every
// preset x state and, on each preset, each colour scheme and each language
// once; the full product (2 presets x 2 schemes x 2 languages) would take
// twice the time, about 2 minutes, for little more.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server } from './helpers.mjs';
import { CATEGORIES, STATES, caseName, describeAudits, launchChromium, runCase, table } from './lighthouse.mjs';

const CASES = [
  { preset: 'mobile', theme: 'light', lang: 'zh' },
  { preset: 'mobile', theme: 'dark', lang: 'en' },
  { preset: 'desktop', theme: 'dark', lang: 'zh' },
  { preset: 'desktop', theme: 'light', lang: 'en' },
];
const FLOW_TIMEOUT_MS = 90000;

// What falls short of 100, by case, state and category ('mobile light zh
// idle': { accessibility: 'score: failing audits' }): each such check runs
// and reports as a todo. None today: every case scores 100 in both.
const KNOWN_GAPS = {};

describe('Lighthouse', () => {
  let chromium;
  const results = [];
  before(async () => {
    chromium = await launchChromium();
  });
  after(async () => {
    await chromium?.close();
    if (results.length > 0) console.log(table(results));
  });

  for (const c of CASES) {
    const name = caseName(c);
    describe(name, () => {
      let result;
      before(async () => {
        const server = await Server.start();
        try {
          result = await runCase(chromium.browser, server.base, c);
          results.push(result);
        } finally {
          await server.stop();
        }
      }, { timeout: FLOW_TIMEOUT_MS });

      // Without these the case would measure another screen or scheme.
      test('the page had the preset\'s width and the scheme asked for', () => {
        assert.equal(result.seen.width, c.preset === 'mobile' ? 412 : 1350);
        assert.equal(result.seen.dark, c.theme === 'dark');
      });

      for (const state of STATES) {
        for (const category of CATEGORIES) {
          const gap = KNOWN_GAPS[`${name} ${state}`]?.[category] ?? false;
          test(`${state}: ${category} 100`, { todo: gap }, () => {
            const s = result.states[state];
            assert.equal(s.scores[category], 100, `${category} ${s.scores[category]}: ${describeAudits(s.failing.filter((f) => f.category === category))}`);
          });
        }
      }
    });
  }
});
