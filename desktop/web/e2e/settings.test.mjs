// The settings, about and uninstall sheets end to end over the harness
// (real backend, FakeRoot, no daemon); answers it cannot give without a
// daemon or a release server are scripted.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { argsOf, en, englishSettings, openEnglish, platformCalls, until, zh } from './pages.mjs';
import { audit } from './axe.mjs';

const refusal = { code: 'TASK_FAILED', detail: 'x' };
const fill = (text, args) => Object.entries(args).reduce((s, [k, v]) => s.replace(`{${k}}`, v), text);

describe('settings, about and uninstall sheets', () => {
  const suite = harnessSuite({ files: englishSettings() });
  let page;

  const button = (name) => page.getByRole('button', { name, exact: true });
  const openSheet = async (id) => {
    await page.evaluate((i) => window.__VORLO_STORE__.openSheet(i), id);
    await page.locator(`[data-testid="sheet-${id}"]`).waitFor();
  };
  const saved = async (key) => (await argsOf(suite.harness, 'settings.set')).filter((a) => a.key === key).map((a) => a.value);
  const pushState = async (change) => {
    const state = await page.evaluate(() => window.__VORLO_IPC__.invoke('state.get', {}));
    await suite.harness.control('emit', { event: 'state:changed', payload: { ...state, ...change } });
    await suite.harness.settled();
  };
  const advanced = async () => {
    await openSheet('settings');
    await button(en['settings.advanced']).click();
  };

  it('saves the language and turns the whole window English at once', async () => {
    // The backend's own defaults: Chinese.
    await suite.restart();
    page = await suite.harness.open(suite.context);
    await page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
    await openSheet('settings');
    const english = page.getByRole('radio', { name: en['common.lang_en'] });
    assert.equal(await english.getAttribute('aria-checked'), 'false');
    await english.click();
    await page.getByRole('dialog', { name: en['settings.title'] }).waitFor();
    assert.equal(await english.getAttribute('aria-checked'), 'true');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.ok(await button(en['settings.update_check']).isVisible());
    await audit(page, 'the settings sheet');
    await until(async () => (await saved('language')).length === 1, 'language saved');
    assert.deepEqual(await saved('language'), ['en']);
    // Stored by the backend as well, once its save has run.
    const stored = () => page.evaluate(() => window.__VORLO_IPC__.invoke('settings.get', {}).then((v) => v.language));
    await until(async () => (await stored()) === 'en', 'language stored');
  });

  it('takes digits only for a port, adds a valid one once, sorted, and removes it', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await advanced();
    const field = page.getByRole('textbox', { name: en['settings.ports_placeholder'] });
    assert.ok(await page.getByText(en['settings.ports_empty']).isVisible());
    await field.pressSequentially('80a8-0');
    assert.equal(await field.inputValue(), '8080');
    await field.pressSequentially('1');
    assert.equal(await field.inputValue(), '80801');
    await field.fill('');
    await field.pressSequentially('8080');
    await button(en['settings.ports_add']).click();
    assert.equal(await field.inputValue(), '');
    await field.pressSequentially('8080');
    await field.press('Enter');
    await field.pressSequentially('7890');
    await field.press('Enter');
    await until(async () => (await saved('allow_local_ports')).length === 2, 'two saves');
    assert.deepEqual(await saved('allow_local_ports'), [[8080], [7890, 8080]]);
    // Nothing is installed here: the page says when the ports take effect.
    await page.getByText(en['settings.applies_on_install']).waitFor();

    // The rules hold ports from 1024 up only.
    for (const bad of ['0', '22', '1023', '65536', '']) {
      await field.fill(bad);
      await button(en['settings.ports_add']).click();
      assert.ok(await page.getByText(en['settings.ports_invalid']).isVisible(), bad);
      await field.fill('2222');
      await button(en['settings.ports_add']).click();
      assert.equal(await page.getByText(en['settings.ports_invalid']).count(), 0);
    }
    await until(async () => (await saved('allow_local_ports')).length === 3, 'the third save');
    assert.deepEqual((await saved('allow_local_ports')).at(-1), [2222, 7890, 8080]);
    await audit(page, 'the settings sheet with three ports');

    for (const port of [2222, 7890, 8080]) await button(fill(en['settings.ports_remove'], { port })).click();
    assert.ok(await page.getByText(en['settings.ports_empty']).isVisible());
    await until(async () => (await saved('allow_local_ports')).length === 6, 'the removals saved');
    assert.deepEqual((await saved('allow_local_ports')).slice(3), [[7890, 8080], [8080], []]);
  });

  it('keeps the focus on the chips as they are removed by keyboard, then gives it to the field', async () => {
    await suite.restart({ files: englishSettings({ allow_local_ports: [22, 443, 8080] }) });
    page = await openEnglish(suite.harness, suite.context);
    await advanced();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    await button(fill(en['settings.ports_remove'], { port: 443 })).focus();
    // The next chip, then the one before the last, then the field.
    for (const next of [fill(en['settings.ports_remove'], { port: 8080 }), fill(en['settings.ports_remove'], { port: 22 }), en['settings.ports_placeholder']]) {
      await page.keyboard.press('Enter');
      await until(async () => (await focused()) === next, next);
    }
    assert.ok(await page.getByText(en['settings.ports_empty']).isVisible());
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'INPUT');
  });

  it('saves only a secure API address and null when switched off', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await advanced();
    await page.getByRole('switch', { name: new RegExp(en['settings.api']) }).click();
    const field = page.getByRole('textbox', { name: en['settings.api'], exact: true });
    for (const bad of ['https://', 'http://x', 'https:// x', 'https:///x']) {
      await field.fill(bad);
      await button(en['settings.api_save']).click();
      assert.ok(await page.getByText(en['settings.api_invalid']).isVisible(), bad);
      if (bad === 'https://') await audit(page, 'the settings sheet refusing an API address');
    }
    assert.deepEqual(await saved('custom_api_base'), []);
    await field.fill('  https://api.example  ');
    await button(en['settings.api_save']).click();
    await page.getByText(en['settings.applies_on_install']).waitFor();
    await audit(page, 'the settings sheet with a saved API address');
    assert.equal(await page.getByText(en['settings.api_invalid']).count(), 0);
    await page.getByRole('switch', { name: new RegExp(en['settings.api']) }).click();
    assert.equal(await field.count(), 0);
    assert.equal(await page.getByText(en['settings.api_invalid']).count(), 0);
    await until(async () => (await saved('custom_api_base')).length === 2, 'two saves');
    assert.deepEqual(await saved('custom_api_base'), ['https://api.example', null]);
  });

  it('never changes enhanced isolation and says why; the other switches save their opposite', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await advanced();
    const initial = await page.evaluate(() => window.__VORLO_STORE__.get().settings);
    const enhanced = page.getByRole('switch', { name: new RegExp(en['settings.enhanced']) });
    const before = await enhanced.getAttribute('aria-checked');
    // Marked unavailable, yet pressable so that it can say why.
    await enhanced.click({ force: true });
    await page.getByText(en['settings.enhanced_reason']).waitFor();
    await audit(page, 'the settings sheet explaining enhanced isolation');
    assert.equal(await enhanced.getAttribute('aria-checked'), before);
    await page.getByRole('switch', { name: new RegExp(en['settings.autostart']) }).click();
    await page.getByRole('switch', { name: new RegExp(en['settings.tray_color_mac']) }).click();
    const sent = async () => (await argsOf(suite.harness, 'settings.set')).filter((a) => a.key !== 'language');
    await until(async () => (await sent()).length === 2, 'two saves');
    assert.deepEqual((await sent()).map((a) => a.key), ['autostart', 'tray_color_icons']);
    assert.deepEqual((await sent()).map((a) => a.value), [!initial.autostart, !initial.tray_color_icons]);
    assert.equal(await saved('enhanced_protection').then((v) => v.length), 0);
  });

  it('exports the diagnostics and copies where they went', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await advanced();
    await button(en['settings.diag_export']).click();
    await page.getByText(en['settings.diag_done']).waitFor({ timeout: 60_000 });
    const path = await page.locator('.settings-diag-done code').textContent();
    assert.ok(path.startsWith(suite.harness.dir), path);
    await audit(page, 'the settings sheet with its diagnostics');
    await button(en['settings.diag_copy_path']).click();
    await until(async () => (await suite.harness.calls()).some((c) => c.facility === 'clipboard.write_text' && c.args.text === path), 'path copied');
  });

  it('checks for an update, gets one that is available, then restarts into a downloaded one', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('settings');
    await suite.harness.control('answer', { command: 'update.check', value: { available: true, version: '0.3.0' } });
    await button(en['settings.update_check']).click();
    await page.getByText(fill(en['settings.update_free_available'], { version: '0.3.0' })).waitFor();
    await suite.harness.control('answer', { command: 'update.check', value: { available: false } });
    await button(en['settings.update_check']).click();
    await page.getByText(fill(en['settings.update_latest'], { version: '0.1.7' })).waitFor();

    // A version the state says is available can be had from here.
    await pushState({ update: { available: true, version: '0.2.0', downloaded: false, offer: 'get' } });
    await page.getByText(fill(en['settings.update_free_available'], { version: '0.2.0' })).waitFor();
    assert.equal(await button(en['settings.update_check']).count(), 0);
    await suite.harness.control('answer', { command: 'update.apply', value: { ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'HASH_MISMATCH' } });
    await button(en['settings.update_get']).click();
    await page.getByText(en['settings.update_refused_damaged']).waitFor();

    await suite.harness.control('answer', { command: 'update.apply', value: { ok: false } });
    await pushState({ update: { available: true, version: '0.3.0', downloaded: true, offer: 'restart' } });
    await button(en['settings.update_restart']).click();
    await page.getByText(en['common.failed']).waitFor();
    await audit(page, 'the settings sheet with an update to restart into');
    assert.equal(await button(en['settings.update_check']).count(), 0);
    assert.equal((await argsOf(suite.harness, 'update.apply')).length, 2);

    // A release the daemon can never install: said so, and only a check is offered.
    await pushState({ update: { available: false, version: null, downloaded: false, reason: 'REFUSED:UPDATE_UNTRUSTED_SIGNER', offer: 'check' } });
    await page.getByText(en['settings.update_refused_signer']).first().waitFor();
    assert.equal(await button(en['settings.update_restart']).count(), 0);
    assert.equal(await button(en['settings.update_check']).count(), 1);
  });

  // The releases that cannot install as offered: the line and the one
  // button each state offers, and a refusal said once, by the line.
  it('says why a release cannot install, offers what its state offers, and tells a refusal once', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('settings');
    const status = page.locator('.settings-update [role="status"]');
    const row = page.locator('.settings-update');
    const host = 'dl.example';
    for (const [what, update, line, offered] of [
      ['no macOS package', { available: false, version: '0.3.0', downloaded: false, reason: 'NO_PACKAGE', host: null, offer: 'check' },
        fill(en['settings.update_no_package'], { version: '0.3.0' }), 'settings.update_check'],
      ['package host down', { available: true, version: '0.3.0', downloaded: false, reason: 'DOWNLOAD:REQUEST', host, offer: 'get' },
        fill(en['settings.update_download_failed'], { host }), 'settings.update_get'],
      ['superseded after download', { available: false, version: null, downloaded: false, reason: 'REFUSED:UPDATE_SUPERSEDED', host: null, offer: 'check' },
        en['settings.update_refused_older'], 'settings.update_check'],
    ]) {
      await pushState({ update });
      await until(async () => (await status.textContent()).startsWith(line), what);
      const others = ['settings.update_check', 'settings.update_get', 'settings.update_restart'].filter((k) => k !== offered);
      assert.equal(await button(en[offered]).count(), 1, what);
      for (const k of others) assert.equal(await button(en[k]).count(), 0, `${what}: ${k}`);
    }
    // Pressed while the package host is down: the state takes the failure
    // in, and the row says it once.
    await pushState({ update: { available: true, version: '0.3.0', downloaded: false, reason: null, host: null, offer: 'get' } });
    await suite.harness.control('answer', { command: 'update.apply', value: { ok: false, error_code: 'UPDATE_DOWNLOAD_FAILED', detail: 'REQUEST', host } });
    await button(en['settings.update_get']).click();
    const failed = fill(en['settings.update_download_failed'], { host });
    await row.getByText(failed).first().waitFor();
    await pushState({ update: { available: true, version: '0.3.0', downloaded: false, reason: 'DOWNLOAD:REQUEST', host, offer: 'get' } });
    await until(async () => (await status.textContent()).startsWith(failed), 'the line tells the failure');
    await until(async () => (await row.getByText(failed).count()) === 1, 'said once');
    await audit(page, 'the settings sheet with a release whose package host is down');
  });

  it('says a check could not be made by its reason, and the latest version only after one that worked', async () => {
    page = await openEnglish(suite.harness, suite.context);
    const latest = fill(en['settings.update_latest'], { version: '0.1.7' });
    // The state's last check failed: the sheet opens saying so.
    const host = 'rel.example';
    await pushState({ update: { available: false, version: null, downloaded: false, reason: 'FETCH:CONNECT', host, offer: 'check' } });
    await openSheet('settings');
    const status = page.locator('.settings-update [role="status"]');
    await page.getByText(fill(en['settings.update_failed_fetch'], { host })).waitFor();
    for (const [reason, key] of [
      ['FETCH:TIMEOUT', 'settings.update_failed_fetch'],
      ['MANIFEST_NOT_JSON', 'settings.update_failed_document'],
      ['BAD_SIGNATURE:bad signature', 'settings.update_failed_signature'],
      ['UNSIGNED', 'settings.update_failed_signature'],
      ['SOMETHING_NEW', 'settings.update_failed'],
      [null, null],
    ]) {
      await suite.harness.control('answer', { command: 'update.check', value: { available: false, host, notes_url: null, offer: 'check', reason, version: null } });
      await button(en['settings.update_check']).click();
      await until(async () => (await status.textContent()).startsWith(key ? fill(en[key], { host }) : latest), `${reason}`);
    }
    assert.equal((await argsOf(suite.harness, 'update.check')).length, 6);
  });

  it('shows that a check runs and when it answered, also when the answer is the same', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('settings');
    const status = page.locator('.settings-update [role="status"]');
    await button(en['settings.update_check']).waitFor();
    const checkedAt = (time) => fill(en['settings.update_checked_at'], { time });
    assert.equal((await status.textContent()).includes(checkedAt('')), false);
    const stamp = new RegExp(` · ${checkedAt('(\\d\\d:\\d\\d:\\d\\d)')}$`);
    const clock = () => page.evaluate(() => { const d = new Date(); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':'); });
    // The real check, held: the row is busy and says so until it answers.
    await suite.harness.control('hold', { command: 'update.check' });
    await button(en['settings.update_check']).click();
    await page.getByText(en['settings.update_checking']).waitFor();
    assert.equal(await button(en['settings.update_check']).getAttribute('aria-busy'), 'true');
    await suite.harness.control('release', { command: 'update.check' });
    await until(async () => (await button(en['settings.update_check']).getAttribute('aria-busy')) !== 'true', 'the check answered');
    await suite.harness.control('release', { command: 'update.check' });

    // A server that answered with an error made no check: no time.
    await suite.harness.control('answer', { command: 'update.check', value: { available: false, host: 'rel.example', reason: 'FETCH:HTTP_404', version: null } });
    await button(en['settings.update_check']).click();
    await page.getByText(fill(en['settings.update_failed_status'], { host: 'rel.example', status: '404' })).waitFor();
    assert.equal(stamp.test(await status.textContent()), false);
    // Nor one whose reply was no release: that line says no check was made.
    await suite.harness.control('answer', { command: 'update.check', value: { available: false, host: 'rel.example', reason: 'NOT_A_RELEASE', version: null } });
    await button(en['settings.update_check']).click();
    await page.getByText(fill(en['settings.update_failed_not_release'], { host: 'rel.example' })).waitFor();
    assert.equal(stamp.test(await status.textContent()), false);

    let last = '';
    for (let round = 0; round < 2; round += 1) {
      await suite.harness.control('answer', { command: 'update.check', value: { available: false, reason: null, version: null } });
      if (round === 1) await page.waitForFunction((shown) => { const d = new Date(); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':') !== shown; }, last);
      const before = await clock();
      await button(en['settings.update_check']).click();
      await until(async () => stamp.test(await status.textContent()), `stamped after check ${round + 1}`);
      const shown = stamp.exec(await status.textContent())[1];
      assert.ok(shown >= before || before.startsWith('23:59'), `${shown} after ${before}`);
      // A second check that answers alike still shows that it ran.
      assert.notEqual(shown, last);
      last = shown;
    }
    await audit(page, 'the settings sheet after a check');

    // Settings opened again still says when the last check was made, beside
    // the state that check left (the scripted answers above left none).
    await pushState({ update: { available: false, version: null, downloaded: false, reason: null, host: null, offer: 'check' } });
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="sheet-settings"]').waitFor({ state: 'detached' });
    await openSheet('settings');
    await until(async () => (await status.textContent()).endsWith(checkedAt(last)), 'the time kept');
  });

  it('says in Chinese that the check could not be made', async () => {
    await suite.restart();
    page = await suite.harness.open(suite.context);
    await page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
    await pushState({ update: { available: false, version: null, downloaded: false, reason: 'FETCH:CONNECT', host: 'rel.example', offer: 'check' } });
    await openSheet('settings');
    await page.getByText(fill(zh['settings.update_failed_fetch'], { host: 'rel.example' })).waitFor();
  });

  it('closes about back into settings with the focus on the about row, and settings back to its opener', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await page.evaluate(() => {
      const opener = document.createElement('button');
      opener.textContent = 'opener';
      opener.onclick = () => window.__VORLO_STORE__.openSheet('settings');
      document.body.append(opener);
      opener.focus();
    });
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="sheet-settings"]').waitFor();
    const about = page.getByRole('button', { name: new RegExp(en['settings.about']) });
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
    for (const how of ['Escape', 'close button']) {
      await about.click();
      await page.getByRole('dialog', { name: en['about.title'] }).waitFor();
      if (how === 'Escape') await page.keyboard.press('Escape');
      else await page.click('[data-testid="sheet-about"] .sheet-close');
      await page.getByRole('dialog', { name: en['settings.title'] }).waitFor();
      await until(async () => (await focused()).startsWith(en['settings.about']), `about row focused after ${how}`);
    }
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.querySelector('.sheet-layer').childElementCount === 0), 'sheets gone');
    assert.equal(await focused(), 'opener');
  });

  it('shows the page version in both sheets when the shell gave none', async () => {
    await suite.harness.control('refuse', { command: 'shell.info', value: refusal });
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('settings');
    await page.getByText(fill(en['settings.update_latest'], { version: '0.1.7' })).waitFor();
    const about = page.getByRole('button', { name: new RegExp(en['settings.about']) });
    assert.match(await about.textContent(), /0\.1\.7/);
    await about.click();
    await page.getByRole('dialog', { name: en['about.title'] }).waitFor();
    assert.ok(await page.getByText(fill(en['about.version'], { version: '0.1.7' })).isVisible());
    await button(en['about.net']).click();
    // Every place the app connects to, by the build's addresses.
    for (const line of [
      fill(en['about.net_update'], { host: 'updates.brenmoor.app' }),
      fill(en['about.net_installer'], { host: 'claude.ai' }),
      fill(en['about.net_probe'], { api: 'api.anthropic.com', echo: 'api.ipify.org' }),
      en['about.net_package'],
      en['about.net_signin'],
      en['about.net_other'],
    ])
      assert.ok(await page.getByText(line).isVisible(), line);
    await audit(page, 'the about sheet');
    await button(en['about.site']).click();
    await until(async () => (await argsOf(suite.harness, 'shell.open_url')).length === 1, 'site opened');
    assert.deepEqual(await argsOf(suite.harness, 'shell.open_url'), [{ url: 'https://vorlo.app/' }]);
  });

  it('uninstalls with one confirmation, keeping backups by default, and quits', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('settings');
    await page.getByRole('button', { name: new RegExp(en['settings.uninstall']) }).click();
    await page.getByRole('dialog', { name: en['uninstall.title'] }).waitFor();
    await until(() => page.evaluate(() => document.activeElement?.textContent === 'Cancel'), 'cancel focused');
    const keep = page.getByRole('radio', { name: en['uninstall.keep'] });
    const remove = page.getByRole('radio', { name: en['uninstall.delete'] });
    assert.ok(await keep.isChecked());
    assert.ok(await page.getByText(en['uninstall.password_mac']).isVisible());
    await audit(page, 'the uninstall sheet');

    await suite.harness.control('answer', { command: 'uninstall.run', value: { ok: false } });
    await button(en['uninstall.button']).click();
    await page.getByText(en['common.failed']).waitFor();

    await suite.harness.control('release', { command: 'uninstall.run' });
    await suite.harness.control('hold', { command: 'uninstall.run' });
    await remove.check();
    await button(en['uninstall.button']).click();
    await button(en['common.busy']).waitFor();
    assert.ok(await keep.isDisabled());
    assert.ok(await remove.isDisabled());
    assert.ok(await button(en['common.cancel']).isDisabled());
    assert.equal(await page.getByRole('progressbar', { name: en['uninstall.title'] }).getAttribute('aria-valuenow'), '5');
    await audit(page, 'the uninstall running');
    assert.equal(await page.getByText(en['common.failed']).count(), 0);
    assert.deepEqual(await argsOf(suite.harness, 'uninstall.run'), [
      { confirm: true, keep_backups: true },
      { confirm: true, keep_backups: false },
    ]);
  });

  it('says what a failed uninstall left, in its own words', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('uninstall');
    await suite.harness.control('answer', {
      command: 'uninstall.run',
      value: { ok: false, error_code: 'UNINSTALL_INCOMPLETE', detail: null, left: ['state', 'pf_conf', 'unknown'] },
    });
    await button(en['uninstall.button']).click();
    await page.getByText(en['uninstall.err_incomplete'], { exact: true }).waitFor();
    const items = [en['uninstall.left.state'], en['uninstall.left.pf_conf']].join(en['uninstall.left_sep']);
    assert.ok(await page.getByText(fill(en['uninstall.left'], { items })).isVisible());
    assert.equal(await page.getByText(en['common.failed']).count(), 0);
    await audit(page, 'the uninstall failed');
    // A cancelled password prompt says so.
    await suite.harness.control('answer', {
      command: 'uninstall.run',
      value: { ok: false, error_code: 'PERMISSION_DENIED', detail: 'USER_CANCELLED', left: ['job'] },
    });
    await button(en['uninstall.button']).click();
    await page.getByText(en['uninstall.err_cancelled'], { exact: true }).waitFor();
    assert.ok(await page.getByText(fill(en['uninstall.left'], { items: en['uninstall.left.job'] })).isVisible());
  });

  // Each choice's done page, over the real uninstall: "keep" names what it
  // kept and where, "delete everything" that nothing was.
  it('says on the done page what each choice kept and where', async () => {
    const backups = {
      'home/Library/Application Support/Brenmoor/backups/20260305-143000/MANIFEST.txt': 'x',
      'home/Desktop/Vorlo-\u5907\u4efd-20260305-1430.vlbak': 'x',
      'data/backup.key': 'k',
    };
    for (const keep of [true, false]) {
      await suite.restart({ files: { ...englishSettings(), ...backups } });
      page = await openEnglish(suite.harness, suite.context);
      await openSheet('uninstall');
      if (!keep) await page.getByRole('radio', { name: en['uninstall.delete'] }).check();
      await button(en['uninstall.button']).click();
      await page.getByText(en['uninstall.done'], { exact: true }).waitFor({ timeout: 30_000 });
      const kept = [
        fill(en['uninstall.kept.fix_backups'], { path: '~/Library/Application Support/Brenmoor/backups' }),
        fill(en['uninstall.kept.archives_one'], { n: '1', path: '~/Desktop' }),
        fill(en['uninstall.kept.key'], { path: `${suite.harness.dir}/data/backup.key` }),
      ];
      const shown = (text) => page.getByText(text, { exact: true }).count();
      for (const line of [en['uninstall.done_kept'], ...kept]) assert.equal(await shown(line), keep ? 1 : 0, line);
      assert.equal(await shown(en['uninstall.done_deleted']), keep ? 0 : 1);
      assert.equal(await shown(en['uninstall.done_kept_none']), 0);
      assert.equal(await shown(en['uninstall.done_body']), 1);
      if (keep) await audit(page, 'the uninstall done with backups kept');
    }
    // Nothing there to keep: said as well.
    await suite.restart({ files: englishSettings() });
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('uninstall');
    await button(en['uninstall.button']).click();
    await page.getByText(en['uninstall.done_kept_none'], { exact: true }).waitFor({ timeout: 30_000 });
  });

  it('runs the real uninstall in the fake root and quits from done', async () => {
    page = await openEnglish(suite.harness, suite.context);
    await openSheet('uninstall');
    await button(en['uninstall.button']).click();
    await page.getByText(en['uninstall.done'], { exact: true }).waitFor({ timeout: 30_000 });
    await until(() => page.evaluate((q) => document.activeElement?.textContent === q, en['uninstall.quit']), 'quit focused');
    await audit(page, 'the uninstall done');
    assert.equal(await page.evaluate(() => 'uninstall.run' in window.__VORLO_STORE__.get().progress), false);
    await page.keyboard.press('Enter');
    await until(async () => (await argsOf(suite.harness, 'shell.quit')).length === 1, 'shell.quit');
    await until(async () => (await platformCalls(suite.harness)).some((c) => c.call === 'request_exit'), 'exit requested');
  });
});
