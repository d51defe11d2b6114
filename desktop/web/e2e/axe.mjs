// The accessibility check of the browser suites: axe-core's WCAG 2.1 A and
// AA rules and its best practices over what a page shows at the moment,
// in both colour schemes and, unless told otherwise, in both languages.
// axe runs in an isolated world of the page: it sees the same document, yet
// neither the page's policy nor a test's frozen clock reaches its timers,
// and the page's own globals stay as they were. It is loaded once per
// document.
import assert from 'node:assert/strict';
import { appendFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const source = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const options = {
  runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  resultTypes: ['violations'],
};

// page → { cdp, contextId } of the world axe was loaded into.
const worlds = new WeakMap();

async function world(page) {
  const known = worlds.get(page);
  if (known) {
    const { result } = await known.cdp.send('Runtime.evaluate', {
      expression: 'typeof axe === "object" && axe.__document === document',
      contextId: known.contextId,
      returnByValue: true,
    }).catch(() => ({ result: { value: false } }));
    if (result.value === true) return known;
  }
  const cdp = known?.cdp ?? await page.context().newCDPSession(page);
  const { frameTree } = await cdp.send('Page.getFrameTree');
  const { executionContextId: contextId } = await cdp.send('Page.createIsolatedWorld', {
    frameId: frameTree.frame.id, worldName: 'vorlo-axe',
  });
  const loaded = await cdp.send('Runtime.evaluate', {
    expression: `${source}\n;axe.__document = document; true`, contextId, returnByValue: true,
  });
  if (loaded.exceptionDetails) throw new Error(`axe did not load: ${loaded.exceptionDetails.text}`);
  const entry = { cdp, contextId };
  worlds.set(page, entry);
  return entry;
}

// The violations axe finds in the document now, one line per rule.
async function violations(page) {
  const { cdp, contextId } = await world(page);
  const expression = `axe.run(document, ${JSON.stringify(options)}).then((r) => r.violations.map((v) =>
    ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })) })))`;
  const answer = await cdp.send('Runtime.evaluate', { expression, contextId, awaitPromise: true, returnByValue: true });
  if (answer.exceptionDetails) throw new Error(`axe failed: ${answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text}`);
  return answer.result.value;
}

const movementsEnded = (page) => page.waitForFunction(() => document.getAnimations().every((a) =>
  a.playState !== 'running' || !Number.isFinite(a.effect?.getComputedTiming().endTime)), null, { timeout: 30_000 }).catch(() => {});

// Checks what the page shows now (`what` names it in a failure), in each
// colour scheme and, with `languages`, in the other language too; leaves the
// page in the scheme and language it found. A view that acts on a change of
// language (the check-up sheet runs again) is checked with languages false.
export async function audit(page, what, { languages = true } = {}) {
  const scheme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
  const lang = await page.evaluate(() => window.__VORLO_STORE__?.get().lang ?? null);
  const langs = languages && lang ? [lang, lang === 'en' ? 'zh-CN' : 'en'] : [lang];
  const found = [];
  for (const l of langs) {
    if (l !== lang) await page.evaluate((to) => window.__VORLO_STORE__.set({ lang: to }), l);
    for (const colorScheme of [scheme, scheme === 'dark' ? 'light' : 'dark']) {
      await page.emulateMedia({ colorScheme });
      await movementsEnded(page);
      for (const v of await violations(page)) found.push({ ...v, where: `${l ?? 'page'}, ${colorScheme}` });
    }
  }
  if (langs.length > 1) await page.evaluate((to) => window.__VORLO_STORE__.set({ lang: to }), lang);
  await page.emulateMedia({ colorScheme: scheme });
  tally(what, found);
  if (process.env.VORLO_AXE_TALLY) return;
  assert.deepEqual(found.map(describe), [], `accessibility of ${what}`);
}

function describe(v) {
  return `${v.id} (${v.impact}, ${v.where}): ${v.nodes.map((n) => `${n.target} — ${n.summary?.split('\n').slice(1).join(' ').trim()}`).join('; ')}`;
}

// With VORLO_AXE_TALLY set to a file, nothing fails: each check appends its
// findings there as a line of JSON, for a count by rule over a whole run.
function tally(what, found) {
  const file = process.env.VORLO_AXE_TALLY;
  if (!file) return;
  const line = JSON.stringify({ what, found: found.map((v) => ({ id: v.id, impact: v.impact, where: v.where, nodes: v.nodes.length, targets: v.nodes.map((n) => n.target) })) });
  appendFileSync(file, `${line}\n`);
}
