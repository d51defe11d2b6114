// The page's boot to ready (the store booted) in headless Chromium over the
// interface harness, against a bare page from a loopback server of its own
// that marks itself ready from an inline script. Each load gets a fresh
// page of one shared browser context; both count from their navigation's
// start by the page's clock. Runs alternate, and the medians and their ratio are printed. The
// page's calls and their answers go through the harness's relay (a binding
// and evaluations over the page's debugging session, and the harness process
// over pipes), which stands where the app has its web view's bridge.
//
//   node bench/page-boot.mjs [BUILD] [RUNS] [OTHER_HARNESS]
//
// BUILD is the build folder holding desktop/tests/vorlo_web_harness (build by
// default); RUNS the number of loads of each page (15 by default);
// OTHER_HARNESS another vorlo_web_harness (an earlier page, say), loaded in
// turn with the others so that all of them see the same machine.
import { createServer } from 'node:http';
import { resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 15);
const other = process.argv[4] ? resolve(process.argv[4]) : null;
process.env.VORLO_WEB_HARNESS ??= `${build}/desktop/tests/vorlo_web_harness`;
const { Harness, launchBrowser } = await import('../desktop/web/e2e/harness.mjs');

const bare = createServer((_req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end('<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>'
    + '<body><div id="root"></div><script>window.__readyAt = performance.now();</script></body></html>');
});
await new Promise((done) => bare.listen(0, '127.0.0.1', done));
const bareUrl = `http://127.0.0.1:${bare.address().port}/`;

const browser = await launchBrowser();
const pages = { app: await Harness.start() };
if (other) pages.other = await Harness.start({ program: other });

// The moment the store is booted, in the page's own clock (milliseconds from
// its navigation's start): the store is watched from the moment the page
// hands it out, before the boot begins.
const watchBoot = `Object.defineProperty(window, '__VORLO_STORE__', {
  configurable: true,
  get() { return this.__bootWatched; },
  set(store) {
    this.__bootWatched = store;
    store.subscribe((d) => { if (d.booted && window.__readyAt === undefined) window.__readyAt = performance.now(); });
  },
});`;
const watching = {
  async newPage() {
    const page = await browser.context.newPage();
    await page.addInitScript({ content: watchBoot });
    return page;
  },
};

// Milliseconds from the navigation's start to ready, as the page counts them.
async function load(kind) {
  let page;
  if (kind === 'bare') {
    page = await browser.context.newPage();
    await page.goto(bareUrl, { waitUntil: 'load' });
  } else {
    page = await pages[kind].open(watching, {});
  }
  await page.waitForFunction(() => window.__readyAt !== undefined);
  const ms = await page.evaluate(() => window.__readyAt);
  await page.close();
  return ms;
}

const median = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

try {
  const kinds = ['bare', ...Object.keys(pages)];
  // One of each first, so that none pays for the browser's warm-up.
  for (const kind of kinds) await load(kind);
  const times = Object.fromEntries(kinds.map((k) => [k, []]));
  for (let i = 0; i < runs; i++) {
    // Each run in another order.
    const order = kinds.map((_, j) => kinds[(i + j) % kinds.length]);
    for (const kind of order) times[kind].push(await load(kind));
  }
  const base = median(times.bare);
  console.log(`bare page:          ${base.toFixed(1)} ms (median of ${runs})`);
  for (const [kind, label] of [['app', 'page boot to ready'], ['other', 'other harness']]) {
    if (!times[kind]) continue;
    const ms = median(times[kind]);
    console.log(`${label.padEnd(19)} ${ms.toFixed(1)} ms, ${(ms / base).toFixed(2)}x the bare page (goal: 2x or less)`);
  }
} finally {
  for (const harness of Object.values(pages)) await harness.stop();
  await browser.close();
  bare.close();
}
