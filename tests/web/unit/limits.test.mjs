// The "what limited the test" line from the host's limited_by member, and
// the record a result keeps of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { limitsLine, limitsOf } from '../../../src/web/js/limits.js';

const LIMITS_CLIENT_HINT = '浏览器已到上限：可增加线程数、换一台设备，或用 zandrel-load 测试';

const dir = (verdict, link, client, host) => ({ verdict, link, client, host });

test('the line says each known direction\'s limit with its share, and hints when the browser limits', () => {
  // [limited_by, item texts, hint shown]
  const cases = [
    [{ download: dir('client', 0.1, 0.82, 0.3) }, ['下行 受限于本机浏览器 82%'], true],
    [{ upload: dir('link', 0.955, 0.2, 0.1) }, ['上行 受限于链路 96%'], false],
    [{ upload: dir('host', 0, 0, 1), download: dir('link', 1, 0, 0) }, ['下行 受限于链路 100%', '上行 受限于主机 CPU 100%'], false],
    [{ download: dir('unknown', 0.4, 0.4, 0.4), upload: dir('client', 0, 0.004, 0) }, ['下行 瓶颈未明', '上行 受限于本机浏览器 0%'], true],
    // A share the host did not give, or not a share, is left out.
    [{ download: { verdict: 'host' } }, ['下行 受限于主机 CPU'], false],
    [{ download: dir('link', 1.5, 0, 0), upload: dir('client', 0, NaN, 0) }, ['下行 受限于链路', '上行 受限于本机浏览器'], true],
    [{ download: dir('link', '0.9', 0, 0) }, ['下行 受限于链路'], false],
    // Verdicts the page does not know, and directions not tested, are not shown.
    [{ download: dir('wifi', 1, 0, 0), upload: dir('link', 0.5, 0, 0) }, ['上行 受限于链路 50%'], false],
    [{ download: dir('toString', 1, 0, 0) }, null, false],
    [{ sideways: dir('link', 1, 0, 0) }, null, false],
    [{ download: 'link' }, null, false],
    [{}, null, false],
    [null, null, false],
    [undefined, null, false],
    ['client', null, false],
  ];
  for (const [raw, texts, hint] of cases) {
    const line = limitsLine(raw);
    const name = JSON.stringify(raw);
    if (texts === null) {
      assert.equal(line, null, name);
      continue;
    }
    assert.deepEqual(line.items.map((i) => i.text), texts, name);
    assert.equal(line.hint, hint ? LIMITS_CLIENT_HINT : '', name);
  }
});

test('the kept record has the known directions with their shares, nothing else', () => {
  const raw = { download: { verdict: 'client', link: 0.2, client: 0.9, host: 0.1, extra: 1 }, upload: { verdict: 'nope' }, other: 1 };
  assert.deepEqual(limitsOf(raw), { download: { verdict: 'client', link: 0.2, client: 0.9, host: 0.1 } });
  assert.deepEqual(limitsOf({ upload: { verdict: 'unknown' } }), { upload: { verdict: 'unknown', link: null, client: null, host: null } });
  assert.equal(JSON.stringify(limitsOf(JSON.parse(JSON.stringify(raw)))), JSON.stringify(limitsOf(raw)), 'survives a JSON round trip');
});

test('exports and history entries carry limited_by as the host last gave it', async () => {
  const { resultsBuild, resultsForExport, resultsForStorage } = await import('../../../src/web/js/record.js');
  const snap = { id: 'x', state: 'stopped', limited_by: { download: dir('client', 0.1, 0.8, 0.2) } };
  const r = resultsBuild(snap, null, {});
  for (const form of [resultsForExport(r), resultsForStorage(r, Date.UTC(2026, 0, 1))]) {
    assert.deepEqual(JSON.parse(JSON.stringify(form)).limited_by, { download: dir('client', 0.1, 0.8, 0.2) });
  }
  assert.equal(resultsBuild({ id: 'x', state: 'running' }, null, {}).limited_by, null);
});
