// The page asks for every module of the console up front (modulepreload),
// so that a router's round trips do not add up import by import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const WEB = new URL('../../../src/web/', import.meta.url);

test('the page preloads exactly the console\'s modules', () => {
  const page = fs.readFileSync(new URL('index.html', WEB), 'utf8');
  const preloaded = [...page.matchAll(/<link rel="modulepreload" href="\/js\/([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(preloaded, fs.readdirSync(new URL('js/', WEB)).filter((f) => f.endsWith('.js')).sort());
});
