// The interface's core end to end: the built page in headless Chromium, the
// shell's bridge and the real backend (FakeRoot, no daemon) behind the harness.
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { argsOf, englishSettings, ipc, ready, until } from './pages.mjs';
import { audit } from './axe.mjs';

const zh = JSON.parse(readFileSync(new URL('../../src/texts/zh-CN.json', import.meta.url)));
const en = JSON.parse(readFileSync(new URL('../../src/texts/en.json', import.meta.url)));

const view = (page) => page.locator('#root main');
const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

async function waitView(page, name) {
  await page.waitForSelector(`#root main[data-view="${name}"]`);
}

// The layers are empty divs: attached, never visible.
async function waitAttr(page, selector, name, value) {
  await page.waitForSelector(`${selector}[${name}="${value}"]`, { state: 'attached' });
}

describe('interface core', () => {
  const suite = harnessSuite();
  let page;

  // The clock frozen, so that the test moves every timer itself.
  async function openFrozen() {
    page = await suite.harness.open(suite.context, { clock: true });
    return page;
  }

  it('boots from the shell facts, the state and the settings into onboarding step 0', async () => {
    page = await suite.harness.open(suite.context);
    await waitView(page, 'onboarding');
    assert.equal(await attr(page, '#root main', 'data-step'), '0');
    assert.deepEqual((await suite.harness.commandNames()).slice(0, 3), ['shell.info', 'state.get', 'settings.get']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('platform-macos')));
  });

  it('takes the stored language for the document', async () => {
    page = await suite.harness.open(suite.context);
    await waitView(page, 'onboarding');
    await ipc(page, 'settings.set', { key: 'language', value: 'en' });
    await page.reload();
    await waitView(page, 'onboarding');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  });

  it('returns to onboarding when a pushed state drops the exit', async () => {
    // The exit the app last saw, as it keeps it while no daemon answers.
    await suite.harness.stop();
    const exit = { kind: 'proxy', name: 'Tokyo', latency_ms: null, route: null, expires: null };
    await suite.restart({ files: { 'data/exit-cache.json': JSON.stringify(exit) } });
    page = await suite.harness.open(suite.context);
    await waitView(page, 'main');
    await ready(suite.harness, page);
    const state = await ipc(page, 'state.get', {});
    assert.equal(state.exit.kind, 'proxy');
    await suite.harness.control('emit', { event: 'state:changed', payload: { ...state, exit: { ...state.exit, kind: 'none' } } });
    await waitView(page, 'onboarding');
    assert.equal(await attr(page, '#root main', 'data-step'), '0');
  });

  it('keeps a finished progress for 600 ms', async () => {
    await openFrozen();
    await waitView(page, 'onboarding');
    // Listening: an event sent before the subscription would be lost.
    await ready(suite.harness, page);
    await suite.harness.control('emit', { event: 'progress', payload: { op: 'clean.run', percent: 100, text: 'done' } });
    await waitAttr(page, '.progress-layer', 'data-ops', 'clean.run');
    await page.clock.runFor(599);
    assert.equal(await attr(page, '.progress-layer', 'data-ops'), 'clean.run');
    await page.clock.runFor(1);
    await waitAttr(page, '.progress-layer', 'data-ops', '');
  });

  for (const [kind, goneAtProgress] of [['system_password', true], ['login_wait', false]]) {
    it(`a ${kind} consent toast and a later progress`, async () => {
      await openFrozen();
      await waitView(page, 'onboarding');
      await ready(suite.harness, page);
      await suite.harness.control('emit', { event: 'consent:required', payload: { kind, text: 'x' } });
      await waitAttr(page, '.toast-layer', 'data-consent', kind);
      await page.clock.runFor(10_000);
      assert.equal(await attr(page, '.toast-layer', 'data-consent'), kind);
      await suite.harness.control('emit', { event: 'progress', payload: { op: 'protect.on', percent: 20, text: 'x' } });
      await waitAttr(page, '.progress-layer', 'data-ops', 'protect.on');
      await waitAttr(page, '.toast-layer', 'data-consent', goneAtProgress ? '' : kind);
      await page.clock.runFor(9_999);
      assert.equal(await attr(page, '.toast-layer', 'data-consent'), goneAtProgress ? '' : kind);
      await page.clock.runFor(1);
      await waitAttr(page, '.toast-layer', 'data-consent', '');
    });
  }

  it('sets and clears the accessibility classes', async () => {
    page = await suite.harness.open(suite.context);
    await waitView(page, 'onboarding');
    await ready(suite.harness, page);
    const classes = (want) => page.waitForFunction((w) =>
      ['reduce-transparency', 'reduce-motion'].filter((c) => document.documentElement.classList.contains(c)).join(' ') === w,
    want.join(' '));
    await suite.harness.control('emit', { event: 'shell:a11y', payload: { reduce_transparency: true, reduce_motion: true } });
    await classes(['reduce-transparency', 'reduce-motion']);
    await suite.harness.control('emit', { event: 'shell:a11y', payload: { reduce_transparency: false, reduce_motion: false } });
    await classes([]);
  });

  it('opens the close hint on the window close', async () => {
    page = await suite.harness.open(suite.context);
    await waitView(page, 'onboarding');
    await ready(suite.harness, page);
    await suite.harness.control('close');
    // The event is run in the page after the acknowledgement; the layer
    // follows on the next render.
    await page.waitForSelector('.dialog-layer[data-dialog="close_hint"]', { state: 'attached' });
    // Drawn over the onboarding, and only then counted as shown.
    await page.getByRole('alertdialog', { name: zh['close_hint.title'] }).waitFor();
    await until(async () => (await argsOf(suite.harness, 'shell.close_hint_shown')).length === 1, 'the hint said shown');
  });

  it('draws at once in the settings\' language while state.get is held, times it out at 30 s, ignores its late answer', async () => {
    await suite.restart({ files: englishSettings() });
    await suite.harness.control('hold', { command: 'state.get' });
    await openFrozen();
    await page.waitForFunction(() => document.documentElement.classList.contains('platform-macos'));
    // The 30 s start once the page has asked.
    await until(async () => (await argsOf(suite.harness, 'state.get')).length > 0, 'state.get asked');
    await suite.harness.settled();
    assert.equal(await view(page).count(), 0);
    // A moment for a state that answers, then the page with the state unknown.
    await page.clock.runFor(1_000);
    await waitView(page, 'reading');
    assert.equal(await page.textContent('[data-testid="hero-status"]'), en['hero.reading']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.clock.runFor(28_999);
    await waitView(page, 'reading');
    await page.clock.runFor(1);
    await waitView(page, 'boot-failed');
    assert.equal(await page.textContent('[role="alert"]'), en['common.timeout']);
    // The late answer arrives from the backend's worker a moment later.
    await suite.harness.control('release', { command: 'state.get' });
    await suite.harness.answered('state.get');
    await waitView(page, 'boot-failed');
  });

  it('listens before it asks: events pushed while the boot waits count, a state pushed after the answer wins', async () => {
    await suite.harness.control('hold', { command: 'state.get' });
    await suite.harness.control('hold', { command: 'settings.get' });
    page = await suite.harness.open(suite.context);
    await until(async () => (await argsOf(suite.harness, 'settings.get')).length > 0, 'settings.get asked');
    // Every call went out before any answer came.
    assert.deepEqual((await suite.harness.commandNames()).slice(0, 3), ['shell.info', 'state.get', 'settings.get']);
    await suite.harness.control('release', { command: 'state.get' });
    await suite.harness.answered('state.get');
    // The backend's own state with an exit, pushed before the boot ends.
    const state = await ipc(page, 'state.get', {});
    const exit = { kind: 'proxy', name: 'Tokyo', latency_ms: 80, route: null, expires: null };
    await suite.harness.control('emit', { event: 'state:changed', payload: { ...state, exit } });
    await suite.harness.control('emit', { event: 'progress', payload: { op: 'protect.on', percent: 30, text: 'x' } });
    await suite.harness.settled();
    await suite.harness.control('release', { command: 'settings.get' });
    await suite.harness.answered('settings.get');
    await waitView(page, 'main');
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__VORLO_STORE__.get().progress)), ['protect.on']);
  });

  it('shows a refused boot with a retry that boots', async () => {
    await suite.harness.control('refuse', { command: 'settings.get', value: { code: 'TASK_FAILED', detail: 'x' } });
    page = await suite.harness.open(suite.context);
    await waitView(page, 'boot-failed');
    assert.equal(await page.textContent('[role="alert"]'), zh['common.failed']);
    await audit(page, 'the refused boot');
    await suite.harness.control('release', { command: 'settings.get' });
    await page.getByRole('button', { name: zh['action.retry'], exact: true }).click();
    await waitView(page, 'onboarding');
  });

  it('gets the shell refusal of a name compared case and all', async () => {
    page = await suite.harness.open(suite.context);
    await waitView(page, 'onboarding');
    const refusal = await page.evaluate(() => window.__VORLO_IPC__.invoke('Health.fix', {}).then(() => 'resolved', (e) => e));
    assert.equal(refusal, 'Command Health.fix not found');
    assert.ok(!(await suite.harness.commandNames()).includes('health.fix'));
  });
});
