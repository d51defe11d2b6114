// Onboarding end to end: the steps, their moves and motion, the isolation
// step's protect-on and the sign-in panel, in English, through the harness
// with the real backend (FakeRoot, no daemon).
import { chmodSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { button, en, englishSettings, ipc, ready, until } from './pages.mjs';
import { audit } from './axe.mjs';


const step = (page) => page.locator('#root main').getAttribute('data-step');

// `after` names what should have led there when it never comes.
async function waitStep(page, n, after = '') {
  await page.waitForSelector(`#root main[data-view="onboarding"][data-step="${n}"] .ob-body[data-step="${n}"]`, { state: 'attached' })
    .catch((e) => { throw after ? new Error(`step ${n} never came after ${after}: ${e.message}`) : e; });
}

// Every animation started on a step body, as the body's getAnimations()
// lists it at that moment.
const recordAnimations = () => {
  window.__stepMotion = [];
  const animate = Element.prototype.animate;
  Element.prototype.animate = function (...args) {
    const started = animate.apply(this, args);
    if (this.classList.contains('ob-body')) {
      for (const a of this.getAnimations()) {
        const { duration, easing } = a.effect.getTiming();
        const frames = a.effect.getKeyframes().map((k) => ({ opacity: Number(k.opacity), transform: k.transform ?? null }));
        window.__stepMotion.push({ step: this.dataset.step, duration, easing, frames });
      }
    }
    return started;
  };
};

describe('onboarding', () => {
  const suite = harnessSuite({ files: englishSettings() });
  let page;

  // The page in English at step `at`; `clock` freezes the timers, `motion`
  // records the step bodies' animations from the first draw.
  async function open({ clock = false, motion = false, at = 0 } = {}) {
    const setUp = motion ? (p) => p.addInitScript(recordAnimations) : undefined;
    page = await suite.harness.open(suite.context, { clock, setUp });
    await waitStep(page, at);
    await ready(suite.harness, page);
    return page;
  }

  async function stateWithClaude() {
    const state = await ipc(page, 'state.get', {});
    return { ...state, claude: { ...state.claude, entries: [{ path: '/Applications/Claude.app', kind: 'desktop' }] } };
  }

  describe('step 0', () => {
    it('opens the download page and then says the page moves on by itself', async () => {
      await open();
      assert.equal(await page.locator('h1').textContent(), en['ob.0.title']);
      assert.equal(await page.locator('.ob-dots').count(), 0);
      assert.ok(await page.getByText(en['ob.0.lead']).isVisible());
      await button(page, 'ob.0.button').click();
      await page.getByText(en['ob.0.opened']).waitFor();
      await audit(page, 'onboarding step 0');
      const calls = (await suite.harness.calls()).filter((c) => c.name === 'shell.open_url');
      assert.deepEqual(calls.map((c) => c.args), [{ url: 'https://claude.ai/download' }]);
    });

    it('a refused download page still switches the text', async () => {
      await open();
      await suite.harness.control('refuse', { command: 'shell.open_url', value: 'no opener' });
      await button(page, 'ob.0.button').click();
      await page.getByText(en['ob.0.opened']).waitFor();
    });

    it('a focus refresh that finds Claude moves on to step 1; one that fails or finds none stays', async () => {
      await open();
      const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
      const refreshes = async () => (await suite.harness.commandNames()).filter((n) => n === 'state.get').length;
      const before = await refreshes();
      await suite.harness.control('refuse', { command: 'state.get', value: { code: 'TASK_FAILED' } });
      await focus();
      await until(async () => (await refreshes()) === before + 1);
      await suite.harness.control('release', { command: 'state.get' });
      await focus();
      await until(async () => (await refreshes()) === before + 2);
      await suite.harness.settled();
      assert.equal(await step(page), '0');
      await suite.harness.control('answer', { command: 'state.get', value: await stateWithClaude() });
      await focus();
      await waitStep(page, 1);
      assert.equal(await page.locator('h1').textContent(), en['ob.1.title']);
    });

    it('a state event with Claude entries moves on to step 1 with the step dots', async () => {
      await open();
      await suite.harness.control('emit', { event: 'state:changed', payload: await stateWithClaude() });
      await waitStep(page, 1);
      const dots = page.getByRole('img', { name: 'Step 1', exact: true });
      assert.deepEqual(await dots.locator('.ob-dot').evaluateAll((els) => els.map((e) => e.className)),
        ['ob-dot ob-dot-current', 'ob-dot ob-dot-todo', 'ob-dot ob-dot-todo']);
      await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
      await audit(page, 'onboarding step 1');
    });
  });

  describe('step transitions', () => {
    const motion = () => page.evaluate(() => window.__stepMotion);
    const curve = 'cubic-bezier(0.16, 1, 0.3, 1)';

    it('the first body shows still; the next one follows the old one out to the left and comes in from the right', async () => {
      await open({ motion: true });
      assert.deepEqual(await motion(), []);
      await suite.harness.control('emit', { event: 'state:changed', payload: await stateWithClaude() });
      await waitStep(page, 1);
      assert.deepEqual(await motion(), [
        { step: '0', duration: 250, easing: curve, frames: [{ opacity: 1, transform: 'translateX(0px)' }, { opacity: 0, transform: 'translateX(-24px)' }] },
        { step: '1', duration: 250, easing: curve, frames: [{ opacity: 0, transform: 'translateX(24px)' }, { opacity: 1, transform: 'translateX(0px)' }] },
      ]);
    });

    it('with reduced motion both only fade over 0.1 s', async () => {
      await open({ motion: true });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await suite.harness.control('emit', { event: 'state:changed', payload: await stateWithClaude() });
      await waitStep(page, 1);
      assert.deepEqual(await motion(), [
        { step: '0', duration: 100, easing: 'linear', frames: [{ opacity: 1, transform: null }, { opacity: 0, transform: null }] },
        { step: '1', duration: 100, easing: 'linear', frames: [{ opacity: 0, transform: null }, { opacity: 1, transform: null }] },
      ]);
    });
  });

  // Onboarding moved by the store, as the views before this step would.
  async function goTo(onboarding) {
    await page.evaluate((o) => window.__VORLO_STORE__.set({ onboarding: o }), onboarding);
    await waitStep(page, onboarding.step);
  }

  describe('step 2', () => {
    const startButton = () => page.locator('.ob-isolation .ob-cta');

    it('pressed twice quickly sends protect.on once and shows its progress meanwhile', async () => {
      await open();
      await goTo({ step: 2, path: 'proxy' });
      await suite.harness.control('hold', { command: 'protect.on' });
      await button(page, 'ob.2.button').click();
      await startButton().click();
      await startButton().getByText(en['ob.2.progress_proxy']).waitFor();
      await suite.harness.control('emit', { event: 'consent:required', payload: { kind: 'system_password', text: 'Your password comes next' } });
      await startButton().getByText('Your password comes next').waitFor();
      await suite.harness.control('emit', { event: 'progress', payload: { op: 'protect.on', percent: 40, text: 'Installing' } });
      await startButton().getByText('Installing').waitFor();
      await audit(page, 'onboarding step 2 while isolation starts');
      assert.equal((await suite.harness.commandNames()).filter((n) => n === 'protect.on').length, 1);
    });

    it('a failed protect.on shows its error as an inline reason and offers a retry', async () => {
      await open();
      // What protect.on answers here (no payload: nothing can be installed).
      const answer = await ipc(page, 'protect.on', {});
      assert.equal(answer.ok, false);
      await goTo({ step: 2, path: null });
      await button(page, 'ob.2.button').click();
      const reason = page.locator('.ob-isolation .reason');
      await reason.waitFor();
      assert.equal(await reason.textContent(), en[`err.${answer.error_code}`] ?? en['common.failed']);
      await button(page, 'ob.2.retry').waitFor();
      await audit(page, 'onboarding step 2 after a failure');
      assert.equal(await step(page), '2');
    });

    for (const [loggedIn, next] of [[false, 'step 3'], [true, 'the main view']]) {
      it(`a started isolation goes on to ${next} when Claude is ${loggedIn ? '' : 'not '}signed in`, async () => {
        await open();
        const state = await ipc(page, 'state.get', {});
        await suite.harness.control('emit', { event: 'state:changed', payload: { ...state, claude: { ...state.claude, logged_in: loggedIn } } });
        await goTo({ step: 2, path: 'detected' });
        await suite.harness.control('answer', { command: 'protect.on', value: { ok: true, error_code: null } });
        await button(page, 'ob.2.button').click();
        if (loggedIn) await page.waitForSelector('#root main[data-view="main"]', { state: 'attached' });
        else await waitStep(page, 3);
      });
    }
  });

  it('walks from step 0 through an own address, a failed and a retried isolation and sign-in to the main view', async () => {
    await open();
    await suite.harness.control('emit', { event: 'state:changed', payload: await stateWithClaude() });
    await waitStep(page, 1);
    await button(page, 'ob.1.own').click();
    await waitStep(page, 1);
    const field = page.getByRole('textbox', { name: en['exit.addr.title'], exact: true });
    await field.fill(`socks5://127.0.0.1:${await suite.harness.socks()}`);
    await button(page, 'exit.addr.connect').click();
    await waitStep(page, 2);
    assert.deepEqual(await page.evaluate(() => window.__VORLO_STORE__.get().onboarding), { step: 2, path: 'proxy' });
    // The staged exit is held, but without a payload nothing can be installed.
    await button(page, 'ob.2.button').click();
    const reason = page.locator('.ob-isolation .reason');
    await reason.waitFor();
    const answer = await ipc(page, 'protect.on', {});
    assert.equal(answer.ok, false);
    assert.equal(await reason.textContent(), en[`err.${answer.error_code}`] ?? en['common.failed']);
    await suite.harness.control('answer', { command: 'protect.on', value: { ok: true, error_code: null } });
    await button(page, 'ob.2.retry').click();
    await waitStep(page, 3);
    assert.deepEqual(await page.evaluate(() => window.__VORLO_STORE__.get().onboarding), { step: 3, path: 'proxy' });
    await button(page, 'login.later').click();
    await page.waitForSelector('#root main[data-view="main"]', { state: 'attached' });
  });

  // A start that fails (the proxy refused at start-up) goes back to the
  // channel step by the Back link, Escape or the step dot, with the address
  // kept; a wrong password there is refused at once, the corrected one is
  // taken and the start then reaches the main view.
  it('goes back from a failed start to the channel step with the address kept, and on after a correction', async () => {
    const startButton = () => page.locator('.ob-isolation .ob-cta');
    const port = await suite.harness.socks('vorlo', 'right-pw');
    await open();
    await suite.harness.control('emit', { event: 'state:changed', payload: await stateWithClaude() });
    await waitStep(page, 1);
    await button(page, 'ob.1.own').click();
    const field = page.getByRole('textbox', { name: en['exit.addr.title'], exact: true });
    await field.fill(`socks5://vorlo:right-pw@127.0.0.1:${port}`);
    await button(page, 'exit.addr.connect').click();
    await waitStep(page, 2);

    const refused = { ok: false, error_code: 'PROXY_AUTH_REJECTED' };
    const part = (key) => page.getByLabel(en[key], { exact: true });
    const backs = [
      ['the Back link', () => page.locator('.ob-isolation').getByRole('button', { name: en['common.back'], exact: true }).click()],
      ['Escape', () => page.keyboard.press('Escape')],
      ['the step dot', () => page.locator('.ob-dots').getByRole('button', { name: 'Step 1', exact: true }).click()],
    ];
    for (const [what, back] of backs) {
      await suite.harness.control('answer', { command: 'protect.on', value: refused });
      await startButton().click();
      await page.locator('.ob-isolation .reason').filter({ hasText: en['err.PROXY_AUTH_REJECTED'] }).waitFor();
      if (what === 'the Back link') await audit(page, 'onboarding step 2 failed, with the way back');
      await back();
      await waitStep(page, 1, what);
      assert.deepEqual(await page.evaluate(() => window.__VORLO_STORE__.get().onboarding), { step: 1, path: 'proxy' }, what);
      // Kept, and split so that the password stays masked.
      assert.equal(await field.inputValue(), `socks5://vorlo:••••@127.0.0.1:${port}`, what);
      assert.equal(await part('exit.addr.pass').inputValue(), 'right-pw', what);
      await button(page, 'exit.addr.connect').click();
      await waitStep(page, 2);
    }

    // Back once more, a wrong password is refused at step 1, the right one
    // goes on.
    await page.locator('.ob-isolation').getByRole('button', { name: en['common.back'], exact: true }).click();
    await waitStep(page, 1);
    await part('exit.addr.pass').fill('wrong-pw');
    await button(page, 'exit.addr.connect').click();
    await page.getByRole('alert').filter({ hasText: en['err.PROXY_AUTH_REJECTED'] }).waitFor();
    assert.equal(await step(page), '1');
    await part('exit.addr.pass').fill('right-pw');
    assert.equal(await page.getByRole('alert').count(), 0);
    await button(page, 'exit.addr.connect').click();
    await waitStep(page, 2);
    await suite.harness.control('answer', { command: 'protect.on', value: { ok: true, error_code: null } });
    await startButton().click();
    await waitStep(page, 3);
    await button(page, 'login.later').click();
    await page.waitForSelector('#root main[data-view="main"]', { state: 'attached' });
  });

  it('offers no way back while the start runs', async () => {
    const startButton = () => page.locator('.ob-isolation .ob-cta');
    await open();
    await goTo({ step: 2, path: 'proxy' });
    await suite.harness.control('hold', { command: 'protect.on' });
    await startButton().click();
    await startButton().getByText(en['ob.2.progress_proxy']).waitFor();
    assert.equal(await button(page, 'common.back').count(), 0);
    assert.equal(await page.locator('.ob-dots button').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await step(page), '2');
  });

  it('step 3 finishes with "later"', async () => {
    await open();
    await goTo({ step: 3, path: null });
    assert.ok(await page.getByText(en['login.lead']).isVisible());
    await audit(page, 'onboarding step 3');
    await button(page, 'login.later').click();
    await page.waitForSelector('#root main[data-view="main"]', { state: 'attached' });
  });

  describe('sign-in panel', () => {
    const good = 'good-code_0123456789.~#';
    // A Claude that prints its sign-in address and takes one code.
    const fakeClaude = [
      '#!/bin/sh',
      'echo "Open \\033[1mhttps://claude.ai/oauth/authorize?state=t\\033[0m to sign in."',
      'read code',
      `[ "$code" = "${good}" ] && { echo "Login successful"; exit 0; }`,
      'echo "Invalid code"; exit 1',
    ].join('\n');
    // What the shell's opener was given.
    const openedAddresses = async () => {
      const answer = new Promise((resolve) => suite.harness.waiting.push(resolve));
      await suite.harness.control('calls');
      return (await answer).platform.filter((c) => c.call === 'open_uri').map((c) => c.value);
    };
    const reads = async () => (await suite.harness.calls()).filter((c) => c.facility === 'clipboard.read_text').length;

    async function openSheet() {
      chmodSync(join(suite.harness.dir, 'home/.local/bin/claude'), 0o755);
      // The Claude found makes onboarding start at step 1.
      await open({ clock: true, at: 1 });
      await suite.harness.openSheet('login');
      await page.getByRole('dialog', { name: en['login.title'] }).waitFor();
    }
    beforeEach(async () => {
      await suite.restart({ files: { 'home/.local/bin/claude': fakeClaude, ...englishSettings() } });
    });

    it('opens the sign-in address, reads the clipboard on focus and visibility, and signs in', async () => {
      await openSheet();
      await button(page, 'login.open').click();
      await page.getByText(en['login.waiting']).waitFor();
      assert.deepEqual(await openedAddresses(), ['https://claude.ai/oauth/authorize?state=t']);
      assert.equal(await reads(), 0);
      await suite.harness.control('clipboard', { text: 'short-code-19-chars' });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await until(async () => (await reads()) === 1);
      await button(page, 'login.reread').waitFor();
      await audit(page, 'the sign-in sheet waiting');
      await suite.harness.control('clipboard', { text: `  ${good}\n` });
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await page.getByRole('img', { name: en['login.detected_aria'] }).waitFor();
      await audit(page, 'the sign-in sheet with a code');
      assert.equal(await reads(), 2);
      assert.equal(await page.getByText(good).count(), 0);
      await button(page, 'login.done').click();
      await page.getByText(en['login.success']).waitFor();
      await audit(page, 'the sign-in sheet signed in');
      const submitted = (await suite.harness.calls()).filter((c) => c.name === 'login.submit_code');
      assert.deepEqual(submitted.map((c) => c.args), [{ code: good }]);
      await page.clock.runFor(1_199);
      assert.equal(await page.locator('.sheet-layer').getAttribute('data-sheet'), 'login');
      await page.clock.runFor(1);
      await page.waitForSelector('.sheet-layer[data-sheet=""]', { state: 'attached' });
    });

    it('a refused code shows the failure with a new-code link; a refused call shows nothing', async () => {
      await openSheet();
      await button(page, 'login.open').click();
      await page.getByText(en['login.waiting']).waitFor();
      await suite.harness.control('clipboard', { text: 'wrong-code-0123456789' });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await button(page, 'login.done').click();
      await page.locator('.signin-error').getByText(en['login.failed']).waitFor();
      await audit(page, 'the sign-in sheet with a refused code');
      assert.equal(await button(page, 'login.done').count(), 0);
      // The new code comes from a new sign-in.
      await button(page, 'login.refetch').click();
      await suite.harness.control('refuse', { command: 'login.submit_code', value: { code: 'TASK_FAILED' } });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await button(page, 'login.done').click();
      await until(async () => (await suite.harness.commandNames()).filter((n) => n === 'login.submit_code').length === 2);
      await suite.harness.settled();
      await button(page, 'login.done').waitFor();
      assert.equal(await page.locator('.signin-error').count(), 0);
      assert.equal(await page.getByText(en['common.busy']).count(), 0);
    });

    it('copies the sign-in link and says so for 2 s', async () => {
      await openSheet();
      await page.getByRole('button', { name: en['login.copy_url'] }).click();
      await page.getByText(en['login.copied_url']).waitFor();
      await page.getByText(en['login.waiting']).waitFor();
      const written = (await suite.harness.calls()).filter((c) => c.facility === 'clipboard.write_text');
      assert.deepEqual(written.map((c) => c.args.text), ['https://claude.ai/oauth/authorize?state=t']);
      await page.clock.runFor(1_999);
      assert.equal(await page.getByText(en['login.copied_url']).count(), 1);
      await page.clock.runFor(1);
      await page.getByText(en['login.copy_url']).waitFor();
    });
  });
});
