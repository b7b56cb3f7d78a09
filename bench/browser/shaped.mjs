// Benchmark, not a test: from which link rate the browser, not the link, is
// the limit of what the console shows. Chromium in one network namespace and
// the server in another, joined by veth shaped with tbf at each rate in turn
// (0: unshaped); no driver is attached while data flows (see netns.mjs).
// For each rate and direction, the page's figures: the median and least of
// its current rates over the steady part, its peak and its average, against
// the link's goodput. Needs root.
//
//   node bench/browser/shaped.mjs [rate ...]    rates in Mbit/s, 0 unshaped (or bench/run browser-shaped)
//   env ZANDREL_BINARY, BENCH_SECONDS (default 8), BENCH_THREADS (default 4),
//       BENCH_DIRS (default both,dl,ul)
import { ShapedLink, goodputMbps, runFromConsole, shapedLinkUnsupported, spread } from '../../tests/web/netns.mjs';
import { loadAverage, machineLine } from './common.mjs';

const SECONDS = Number(process.env.BENCH_SECONDS || 8);
const THREADS = Number(process.env.BENCH_THREADS || 4);
const DIRS = (process.env.BENCH_DIRS || 'both,dl,ul').split(',');
const RATES = process.argv.slice(2).length ? process.argv.slice(2).map(Number) : [50, 200, 500, 1000, 2000, 5000, 0];

const unsupported = shapedLinkUnsupported();
if (unsupported) {
  console.error(`cannot run: ${unsupported}`);
  process.exit(2);
}

console.log(`${machineLine()}; ${THREADS} threads, ${SECONDS} s per run`);
console.log('| link Mbit/s | dir | way | goodput | page current median (least) | page peak | page average | average / goodput |');
console.log('|---:|---|---|---:|---:|---:|---:|---:|');
const link = ShapedLink.create();
try {
  for (const mbit of RATES) {
    link.shape(mbit);
    for (const dir of DIRS) {
      const server = await link.startServer();
      const browser = await link.launchBrowser();
      try {
        const dl = dir !== 'ul';
        const ul = dir !== 'dl';
        const { steady, final } = await runFromConsole(browser, link.base, { threads: THREADS, dl, ul, seconds: SECONDS });
        const goodput = mbit ? goodputMbps(mbit, dl && ul) : 0;
        for (const [way, on, current, peak, average] of [
          ['down', dl, steady.map((f) => f.dlCurrent), final.dlPeak, final.dlAverage],
          ['up', ul, steady.map((f) => f.ulCurrent), final.ulPeak, final.ulAverage],
        ]) {
          if (!on) continue;
          const s = spread(current);
          const ratio = goodput ? (average / goodput).toFixed(3) : '-';
          console.log(`| ${mbit || 'unshaped'} | ${dir} | ${way} | ${goodput ? goodput.toFixed(1) : '-'} | ` +
            `${s.median} (${s.min}) | ${peak} | ${average} | ${ratio} |`);
        }
        if (final.rows.length) console.log(`  timeline: ${final.rows.join(', ')}`);
      } finally {
        await browser.close();
        await server.stop();
      }
    }
  }
} finally {
  link.destroy();
}
console.log(`load average after: ${loadAverage()}`);
