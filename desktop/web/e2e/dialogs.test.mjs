// The sheet and dialog frames and the four dialogs end to end: the built
// page in headless Chromium over the harness (real backend, FakeRoot, no
// daemon); answers the backend cannot give without a daemon are scripted.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { argsOf, en, englishSettings, openEnglish, platformCalls, ready, until } from './pages.mjs';
import { audit } from './axe.mjs';

const refusal = { code: 'TASK_FAILED', detail: 'x' };

describe('dialogs and frames', () => {
  const suite = harnessSuite({ files: englishSettings() });
  let page;

  const dialog = () => page.getByRole('alertdialog');
  const button = (name) => page.getByRole('button', { name, exact: true });
  const openDialog = (id, props = {}) => page.evaluate(([i, p]) => window.__VORLO_STORE__.openDialog(i, p), [id, props]);
  const openSheet = (id, props = {}) => page.evaluate(([i, p]) => window.__VORLO_STORE__.openSheet(i, p), [id, props]);
  // Clicks on the scrim and on the centring layer around the box.
  const clickOutside = async () => {
    await page.locator('.dialog-layer .scrim').dispatchEvent('click');
    await page.locator('.dialog-layer .dialog-center').dispatchEvent('click');
  };
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
  // Gone from the layer, its exit motion included.
  const layerEmpty = (layer) => until(() => page.evaluate((l) => document.querySelector(`.${l}`).childElementCount === 0, layer), `${layer} empty`);

  for (const [kind, opener, command, args, scripted] of [
    ['confirm_allow', 'shell event', 'protect.allow_temp', { minutes: 15, confirm: true }, ['refuse', refusal]],
    ['confirm_off', 'store', 'protect.off', { confirm: true }, ['answer', { ok: false }]],
  ]) {
    it(`${kind} from the ${opener} sends its command and, failing, says why and stays open`, async () => {
      await suite.harness.control(scripted[0], { command, value: scripted[1] });
      page = await openEnglish(suite.harness, suite.context);
      if (opener === 'store') await openDialog(kind);
      else await suite.harness.control('emit', { event: 'shell:confirm-allow-temp', payload: {} });
      await dialog().waitFor();
      assert.equal(await dialog().getAttribute('aria-labelledby').then((id) => page.textContent(`#${id}`)), en[`${kind}.title`]);
      assert.equal(await page.textContent(`#${await dialog().getAttribute('aria-describedby')}`), en[`${kind}.body`]);
      await until(async () => (await focused()) === en['common.cancel'], 'cancel focused');
      await audit(page, `dialog ${kind}`);
      await button(en[`${kind}.confirm`]).click();
      const reason = scripted[0] === 'refuse' ? en[`err.${refusal.code}`] ?? en['common.failed'] : en['common.failed'];
      await dialog().getByText(reason).waitFor();
      assert.deepEqual(await argsOf(suite.harness, command), [args]);
      await button(en['common.cancel']).click();
      await layerEmpty('dialog-layer');
    });
  }

  it('relaunch: cannot close while running, fails back to confirm, then ends in done', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await suite.harness.control('answer', { command: 'claude.relaunch', value: { ok: false } });
    await openDialog('confirm_relaunch');
    await until(async () => (await focused()) === en['common.cancel'], 'cancel focused');
    assert.equal(await page.textContent('#dialog-confirm_relaunch-body p'), en['confirm.relaunch']);
    await button(en['relaunch.confirm']).click();
    await page.getByText(en['common.failed']).waitFor();
    await audit(page, 'the relaunch dialog after a failure');

    // A scripted answer wins over a hold: drop it first.
    await suite.harness.control('release', { command: 'claude.relaunch' });
    await suite.harness.control('hold', { command: 'claude.relaunch' });
    await button(en['relaunch.confirm']).click();
    await button(en['relaunch.working']).waitFor();
    assert.equal(await page.getByRole('progressbar', { name: en['relaunch.title'] }).getAttribute('aria-valuenow'), '10');
    assert.ok(await page.getByText(en['progress.relaunch_closing']).isVisible());
    await audit(page, 'the relaunch dialog running');
    // The error of the last try is gone while running.
    assert.equal(await page.getByText(en['common.failed']).count(), 0);
    await page.keyboard.press('Escape');
    await clickOutside();
    await suite.harness.settled();
    assert.ok(await dialog().isVisible());

    await suite.harness.control('emit', { event: 'progress', payload: { op: 'claude.relaunch', percent: 40, text: 'closing 2' } });
    await page.getByText('closing 2').waitFor();
    assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '40');
    // The held call runs on the real backend (no daemon): whatever it says,
    // the dialog leaves the running phase and the progress entry goes.
    await suite.harness.control('release', { command: 'claude.relaunch' });
    await until(async () => (await button(en['relaunch.working']).count()) === 0, 'running ended');
    assert.equal(await page.evaluate(() => 'claude.relaunch' in window.__VORLO_STORE__.get().progress), false);

    // What was reopened and what was only closed, as the daemon answered
    // (a desktop app reopened, two terminal Claudes closed).
    await suite.harness.control('answer', { command: 'claude.relaunch', value: { ok: true, closed: 3, reopened: 1, closed_terminal: 2 } });
    await openDialog('confirm_relaunch');
    await button(en['relaunch.confirm']).click();
    await page.getByText(en['unfenced.reopened'].replace('{n}', '1')).waitFor();
    assert.ok(await page.getByText(en['unfenced.closed_terminal'].replace('{n}', '2')).isVisible());
    await until(async () => (await focused()) === en['common.done'], 'done focused');
    await audit(page, 'the relaunch dialog done');
    await page.keyboard.press('Enter');
    await layerEmpty('dialog-layer');

    // Two terminal Claudes only: nothing is called reopened.
    await suite.harness.control('answer', { command: 'claude.relaunch', value: { ok: true, closed: 2, reopened: 0, closed_terminal: 2 } });
    await openDialog('confirm_relaunch');
    await button(en['relaunch.confirm']).click();
    await page.getByText(en['unfenced.closed_terminal'].replace('{n}', '2')).waitFor();
    assert.equal(await page.getByText(en['unfenced.reopened'].replace('{n}', '0')).count(), 0);
    assert.equal(await page.getByText(en['unfenced.relaunched'].replace('{n}', '2')).count(), 0);
    await until(async () => (await focused()) === en['common.done'], 'done focused');
    await page.keyboard.press('Enter');
    await layerEmpty('dialog-layer');
  });

  it('close hint without a tray quits, after the first close through the shell', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await suite.harness.control('close');
    await dialog().waitFor();
    assert.equal(await page.textContent('#dialog-close_hint-body'), en['close_hint.body_notray']);
    await until(async () => (await focused()) === en['close_hint.confirm'], 'confirm focused');
    await audit(page, 'the close hint without a tray');
    await button(en['close_hint.confirm']).click();
    await until(async () => (await argsOf(suite.harness, 'shell.quit')).length === 1, 'shell.quit');
    await until(async () => (await platformCalls(suite.harness)).some((c) => c.call === 'request_exit'), 'exit requested');
    await layerEmpty('dialog-layer');
  });

  it('close hint with the tray flag missing counts as a tray and hides', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await suite.harness.control('close');
    await dialog().waitFor();
    await button(en['common.cancel']).click();
    await suite.harness.control('emit', { event: 'shell:close-requested', payload: {} });
    await page.getByText(en['close_hint.body_mac']).waitFor();
    await button(en['close_hint.confirm']).click();
    await until(async () => (await argsOf(suite.harness, 'shell.hide')).length === 1, 'shell.hide');
    assert.deepEqual(await argsOf(suite.harness, 'shell.hide'), [{ remember_hint: true }]);
    assert.deepEqual(await argsOf(suite.harness, 'shell.quit'), []);
    await until(async () => (await platformCalls(suite.harness)).some((c) => c.call === 'hide_main'), 'window hidden');
  });

  it('takes the view behind a sheet, and the sheet behind a dialog, out of the keyboard\'s and the screen reader\'s reach', async () => {
    page = await openEnglish(suite.harness, suite.context);
    const cdp = await page.context().newCDPSession(page);
    // The names the browser's accessibility tree holds now.
    const named = async () => (await cdp.send('Accessibility.getFullAXTree')).nodes
      .filter((n) => !n.ignored && n.name?.value).map((n) => n.name.value);
    // Where the focus goes on twenty presses of Tab.
    const walk = async () => {
      const seen = new Set();
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press('Tab');
        seen.add(await page.evaluate(() => (document.activeElement?.closest('.sheet') ? 'sheet' : document.activeElement?.closest('.dialog') ? 'dialog' : 'view')));
      }
      return [...seen].sort();
    };
    const inert = () => page.evaluate(() => [document.querySelector('#root main').inert, document.querySelector('.sheet-layer').inert]);
    // The view behind: onboarding, named by its heading.
    const view = await page.locator('#root main h1').textContent();
    assert.ok((await named()).includes(view));
    await suite.harness.openSheet('about');
    assert.deepEqual(await inert(), [true, false]);
    assert.equal((await named()).includes(view), false);
    assert.deepEqual(await walk(), ['sheet']);
    await suite.harness.openDialog('confirm_off');
    assert.deepEqual(await inert(), [true, true]);
    assert.equal((await named()).includes(en['about.title']), false);
    assert.deepEqual(await walk(), ['dialog']);
    await page.keyboard.press('Escape');
    await layerEmpty('dialog-layer');
    assert.deepEqual(await inert(), [true, false]);
    assert.ok((await named()).includes(en['about.title']));
    await page.keyboard.press('Escape');
    await layerEmpty('sheet-layer');
    assert.deepEqual(await inert(), [false, false]);
    assert.ok((await named()).includes(view));
  });

  it('keeps the focus inside, closes on Escape and gives the focus back to the opener', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await page.evaluate(() => {
      const opener = document.createElement('button');
      opener.textContent = 'opener';
      opener.onclick = () => window.__VORLO_STORE__.openDialog('confirm_off');
      document.body.append(opener);
      opener.focus();
    });
    await page.keyboard.press('Enter');
    await until(async () => (await focused()) === en['common.cancel'], 'autofocus target');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), en['confirm_off.confirm']);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), en['common.cancel']);
    // A click inside the box keeps it; one on the centring layer closes it.
    await page.click('.dialog h2');
    assert.ok(await dialog().isVisible());
    await page.keyboard.press('Escape');
    await layerEmpty('dialog-layer');
    assert.equal(await focused(), 'opener');
    assert.deepEqual(await argsOf(suite.harness, 'protect.off'), []);

    for (const part of ['.scrim', '.dialog-center']) {
      await page.click('text=opener');
      await dialog().waitFor();
      await page.locator(`.dialog-layer ${part}`).dispatchEvent('click');
      await layerEmpty('dialog-layer');
      assert.equal(await focused(), 'opener', part);
    }

    // A sheet gives its title the focus; a dialog over it hands it back.
    await openSheet('about');
    const sheet = page.getByRole('dialog', { name: en['about.title'] });
    await sheet.waitFor();
    await until(() => page.evaluate(() => document.activeElement?.tagName === 'H2'), 'sheet title focused');
    await openDialog('confirm_off');
    await until(async () => (await focused()) === en['common.cancel'], 'dialog over the sheet');
    await page.keyboard.press('Escape');
    await layerEmpty('dialog-layer');
    assert.ok(await sheet.isVisible());
    await until(() => page.evaluate(() => document.activeElement?.tagName === 'H2'), 'focus back on the sheet');
    await page.keyboard.press('Escape');
    await layerEmpty('sheet-layer');
    assert.equal(await focused(), 'opener');
  });

  it('keeps the focus in when the focused control goes away, and takes Escape from outside', async () => {
    page = await openEnglish(suite.harness, suite.context);
    const inSheet = () => page.evaluate(() => !!document.activeElement?.closest('.sheet-layer .sheet'));
    await openSheet('about');
    await until(() => page.evaluate(() => document.activeElement?.tagName === 'H2'), 'sheet title focused');
    // A control of the sheet takes the focus, then goes away.
    await page.evaluate(() => {
      const gone = document.createElement('button');
      gone.textContent = 'gone';
      document.querySelector('.sheet-body').append(gone);
      gone.focus();
      gone.remove();
    });
    for (const key of ['Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key);
      assert.equal(await inSheet(), true, key);
    }
    // The focus sent behind the sheet comes back.
    await page.evaluate(() => document.querySelector('main').setAttribute('tabindex', '-1'));
    await page.evaluate(() => document.querySelector('main').focus());
    assert.equal(await inSheet(), true, 'focus behind the sheet');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    await layerEmpty('sheet-layer');

    // An Escape on the page before the dialog took the focus closes it.
    const closed = await page.evaluate(async () => {
      window.__VORLO_STORE__.openDialog('confirm_off');
      await new Promise((r) => setTimeout(r, 0));
      const shown = !!document.querySelector('.dialog-layer .dialog');
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      return { shown, dialog: window.__VORLO_STORE__.get().dialog };
    });
    assert.deepEqual(closed, { shown: true, dialog: null });
    await layerEmpty('dialog-layer');
  });

  // The movements of the last opened frame, read while they run.
  const motions = (open) =>
    page.evaluate(async ([kind, id]) => {
      const s = window.__VORLO_STORE__;
      if (kind === 'sheet') s.openSheet(id);
      else s.openDialog(id);
      await new Promise((r) => setTimeout(r, 0));
      const box = document.querySelector(kind === 'sheet' ? '.sheet-layer .sheet' : '.dialog-layer .dialog');
      return box.getAnimations().map((a) => {
        const { duration, easing } = a.effect.getTiming();
        const [first] = a.effect.getKeyframes();
        return { duration, easing, transform: first.transform ?? '', opacity: first.opacity ?? '' };
      });
    }, open);

  const easeOut = 'cubic-bezier(0.16, 1, 0.3, 1)';
  for (const [name, setup, expected] of [
    ['macOS slides the sheet from 560 px', null, { duration: 250, easing: easeOut, transform: 'translateY(560px)', opacity: '' }],
    ['Linux rises 24 px in 200 ms', 'linux', { duration: 200, easing: easeOut, transform: 'translateY(24px)', opacity: '0' }],
    ['Windows rises 24 px in 250 ms', 'windows', { duration: 250, easing: easeOut, transform: 'translateY(24px)', opacity: '0' }],
    ['the reduce-motion class fades in 100 ms', 'class', { duration: 100, easing: 'linear', transform: '', opacity: '0' }],
    ['the system preference fades in 100 ms', 'media', { duration: 100, easing: 'linear', transform: '', opacity: '0' }],
  ]) {
    it(`motion: ${name}`, async () => {
      if (setup === 'linux' || setup === 'windows') await suite.harness.control('refuse', { command: 'shell.info', value: refusal });
      // A start-up object without a platform, as the guess then reads
      // Chromium's user agent (or a Windows one).
      const guessed = (p) => p.addInitScript((windows) => {
        delete window.__VASTEL_SHELL__.platform;
        const ua = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/140.0 Safari/537.36';
        if (windows) Object.defineProperty(navigator, 'userAgent', { get: () => ua });
      }, setup === 'windows');
      page = await suite.harness.open(suite.context, { setUp: setup === 'linux' || setup === 'windows' ? guessed : undefined });
      if (setup === 'media') await page.emulateMedia({ reducedMotion: 'reduce' });
      await ready(suite.harness, page);
      if (setup === 'class') {
        await suite.harness.control('emit', { event: 'shell:a11y', payload: { reduce_transparency: false, reduce_motion: true } });
        await suite.harness.settled();
      }
      const platform = await page.evaluate(() => window.__VORLO_STORE__.get().platform);
      assert.equal(platform, setup === 'linux' || setup === 'windows' ? setup : 'macos');
      assert.deepEqual(await motions(['sheet', 'about']), [expected]);
      const reduced = setup === 'class' || setup === 'media';
      assert.deepEqual(await motions(['dialog', 'confirm_off']), [
        reduced ? expected : { duration: 250, easing: easeOut, transform: 'scale(0.96)', opacity: '0' },
      ]);
    });
  }

  it('keeps a closed sheet until its exit motion ends', async () => {
    page = await suite.harness.open(suite.context);
    await page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
    await openSheet('about');
    await page.locator('.sheet-layer .sheet').waitFor();
    await suite.harness.motionEnded();
    const leaving = await page.evaluate(async () => {
      window.__VORLO_STORE__.closeSheet();
      await new Promise((r) => setTimeout(r, 0));
      const item = document.querySelector('.sheet-layer [data-leaving]');
      const sheet = item?.querySelector('.sheet');
      const exit = sheet?.getAnimations().map((a) => [a.effect.getTiming().duration, a.effect.getKeyframes().at(-1).transform]);
      return { inert: item?.inert, exit, layer: document.querySelector('.sheet-layer').dataset.sheet };
    });
    assert.deepEqual(leaving, { inert: true, exit: [[150, 'translateY(560px)']], layer: '' });
    await layerEmpty('sheet-layer');
  });

  it('moves the window from every drag strip and sheet header, never from the close button', async () => {
    page = await openEnglish(suite.harness, suite.context);
    // The strips show on macOS, the harness's platform.
    await page.waitForSelector('main.onboarding .drag-strip');
    const drags = async () => (await suite.harness.calls()).filter((c) => c.facility === 'window.start_dragging').length;
    let expected = 0;
    const press = async (selector, what, position) => {
      await page.click(selector, position ? { position } : {});
      expected += 1;
      await until(async () => (await drags()) >= expected, what);
      assert.equal(await drags(), expected, what);
    };
    await press('main.onboarding .drag-strip', 'onboarding strip');
    await page.evaluate(() => window.__VORLO_STORE__.set({ onboarding: null }));
    await press('main.main-view .drag-strip', 'main view strip');
    for (const id of ['clean', 'health', 'exit', 'login', 'settings', 'about', 'uninstall', 'surface', 'unfenced', 'tree']) {
      await suite.harness.openSheet(id);
      const sheet = `.sheet-layer .sheet[data-testid="sheet-${id}"]`;
      await press(`${sheet} .drag-strip`, `${id} strip`);
      await press(`${sheet} .sheet-header h2`, `${id} title`);
      // The header's empty left column.
      await press(`${sheet} .sheet-header`, `${id} header`, { x: 20, y: 22 });
      await page.click(`${sheet} .sheet-close`);
      await layerEmpty('sheet-layer');
    }
    assert.equal(await drags(), expected);
  });
});
