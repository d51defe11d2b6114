// The channel panel end to end at onboarding's step 1, in English, through
// the harness with the real backend (FakeRoot, no daemon): key files found
// in the test home's Downloads, chosen or dropped, and the own address.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { argsOf, button, en, fill as text, ipc, keyFile, keyName, ready, until } from './pages.mjs';
import { audit } from './axe.mjs';


const validKey = keyFile('2099-12-31');
const expiredKey = keyFile('2020-01-31');

const onboarding = (page) => page.evaluate(() => window.__VORLO_STORE__.get().onboarding);

async function waitStep(page, n) {
  await page.waitForSelector(`#root main[data-view="onboarding"][data-step="${n}"]`, { state: 'attached' });
}

describe('channel panel', () => {
  const suite = harnessSuite({ each: false });
  let page;

  // English settings, and an npm install of Claude Code in the test home:
  // boot then starts onboarding at step 1.
  const start = {
    'data/settings.json': JSON.stringify({
      language: 'en', autostart: false, allow_local_ports: [], enhanced_protection: false,
      tray_color_icons: false, preferred_surface: 'terminal',
    }),
    'home/.npm-global/lib/node_modules/@anthropic-ai/claude-code/package.json': '{"version":"2.0.0"}',
  };

  // The page at step 1; `clock` freezes the timers. `files` go into the
  // harness folder before the backend starts; `refuse` names a command
  // refused from the start.
  async function open({ clock = false, files = {}, refuse } = {}) {
    await suite.restart({ files: { ...start, ...files } });
    if (refuse) await suite.harness.control('refuse', { command: refuse, value: 'TASK_FAILED' });
    page = await suite.harness.open(suite.context, { clock });
    await waitStep(page, 1);
    await page.getByTestId('channel-panel').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await ready(suite.harness, page);
    // The panel's effects wait for a frame, which a frozen clock holds back.
    if (clock) await page.clock.runFor(100);
    return page;
  }

  const calls = (name) => argsOf(suite.harness, name);

  // The key-file panel listens to the shell's drag and drop a moment after
  // it shows: a drag is reported until the drop zone marks it.
  async function dragListened() {
    const emit = async (type) => {
      await suite.harness.control('emit', { event: 'shell:drag-drop', payload: { type } });
      await suite.harness.settled();
    };
    await until(async () => {
      await emit('over');
      return (await page.locator('.drop-zone').getAttribute('data-over')) === 'true';
    }, 'drag and drop listened to');
    await emit('leave');
  }

  describe('own address', () => {
    const field = () => page.getByRole('textbox', { name: en['exit.addr.title'], exact: true });
    const summary = () => page.locator('.addr-summary');

    async function ownMode(options) {
      await open(options);
      await page.getByRole('button', { name: en['ob.1.own'] }).click();
      await field().waitFor();
      assert.deepEqual(await onboarding(page), { step: 1, path: 'proxy' });
    }

    // A real SOCKS5 proxy wanting u / p@w (the backend asks it before it
    // stages it), a scripted answer for an address nothing here serves, and
    // a share link, staged untried.
    const sent = [
      ['a proxy address with its account', async () => {
        const port = await suite.harness.socks('u', 'p@w');
        return [`socks5://u:p%40w@127.0.0.1:${port}`, { url: `socks5://127.0.0.1:${port}`, user: 'u', pass: 'p@w' }];
      }, 'exit.addr.ok', 700],
      ['a socks5h address with a bracketed IPv6 host', async () => {
        await suite.harness.control('answer', { command: 'exit.set_proxy', value: { ok: true, error_code: null } });
        return ['socks5h://[::1]', { url: 'socks5://[::1]:1080', user: null, pass: null }];
      }, 'exit.addr.ok', 700],
      ['a share link, trimmed', async () => ['  trojan://p@h.example:443#x ', { url: 'trojan://p@h.example:443#x' }],
       'exit.addr.saved', 1600],
    ];
    for (const [what, make, said, pause] of sent) {
      it(`stages ${what}, says "${en[said]}" and moves on to step 2 ${pause} ms later`, async () => {
        await ownMode({ clock: true });
        const [address, args] = await make();
        await field().fill(address);
        await button(page, 'exit.addr.connect').click();
        await page.getByRole('status').filter({ hasText: en[said] }).waitFor();
        assert.deepEqual(await calls('exit.set_proxy'), [args]);
        // Without a daemon the backend holds it as the exit to hand over.
        if (!address.includes('[::1]')) assert.equal((await ipc(page, 'state.get', {})).exit.kind, 'proxy');
        await page.clock.runFor(pause - 1);
        assert.deepEqual(await onboarding(page), { step: 1, path: 'proxy' });
        await page.clock.runFor(1);
        await waitStep(page, 2);
        assert.deepEqual(await onboarding(page), { step: 2, path: 'proxy' });
      });
    }

    it('refuses a wrong password and a port nobody listens on, as the proxy answered, and stays', async () => {
      await ownMode();
      const port = await suite.harness.socks('u', 'right');
      // Nobody listens on port 1 of the loopback.
      const cases = [
        [`socks5://u:wrong@127.0.0.1:${port}`, 'err.PROXY_AUTH_REJECTED'],
        [`socks5://127.0.0.1:${port}`, 'err.PROXY_AUTH_REJECTED'],
        ['socks5://u:right@127.0.0.1:1', 'err.PROXY_UNREACHABLE'],
      ];
      for (const [address, key] of cases) {
        await field().fill(address);
        await button(page, 'exit.addr.connect').click();
        await page.getByRole('alert').filter({ hasText: en[key] }).waitFor();
        assert.equal(await page.getByRole('status').filter({ hasText: en['exit.addr.ok'] }).count(), 0, address);
        assert.deepEqual(await onboarding(page), { step: 1, path: 'proxy' });
        assert.equal((await ipc(page, 'state.get', {})).exit.kind, 'none', address);
      }
      await audit(page, 'the own address refused by the proxy');
      // The right one goes through.
      await field().fill(`socks5://u:right@127.0.0.1:${port}`);
      assert.equal(await page.getByRole('alert').count(), 0, 'the refusal went with the edit');
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('status').filter({ hasText: en['exit.addr.ok'] }).waitFor();
    });

    it('drops an answer about an earlier text once the text changes', async () => {
      await ownMode();
      // The backend refuses a certificate-pinned link with a text of its own.
      await field().fill(`hy2://pw@hy.example.com?pinSHA256=${'a'.repeat(64)}`);
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('alert').filter({ hasText: en['err.TUNNEL_PIN_UNSUPPORTED'] }).waitFor();
      // A link the page recognises but the reader refuses says why, not "wrong format".
      await field().fill('trojan://pw@127.0.0.1:443?security=none');
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('alert').filter({ hasText: en['err.TUNNEL_TLS_INSECURE'] }).waitFor();
      // A kind of link the engine lacks is named by its kind.
      await field().fill('hysteria://hy.example.com:443?auth=pw');
      await button(page, 'exit.addr.connect').click();
      await page.getByText(en['err.TUNNEL_HYSTERIA_UNSUPPORTED']).waitFor();
      await field().fill('hy2://pw@hy.example.com:443');
      assert.equal(await page.getByRole('alert').count(), 0);
      assert.equal(await summary().textContent(), text('exit.addr.parsed_link', { label: 'Hysteria2', host: 'hy.example.com' }));
    });

    it('checks and sends the text the field holds at the press, which the summary then shows', async () => {
      await ownMode();
      await field().fill('socks5://h:1');
      await suite.harness.control('answer', { command: 'exit.set_proxy', value: { ok: false, error_code: 'PROXY_UNREACHABLE' } });
      // A change the page has not heard of yet, then the press at once.
      await page.evaluate(() => {
        const input = document.querySelector('.addr-field');
        input.value = 'vless://id@other.example:443';
        document.querySelector('.addr-card > button.btn-primary').click();
      });
      await page.getByRole('alert').filter({ hasText: en['err.PROXY_UNREACHABLE'] }).waitFor();
      assert.deepEqual(await calls('exit.set_proxy'), [{ url: 'vless://id@other.example:443' }]);
      assert.equal(await summary().textContent(), text('exit.addr.parsed_link', { label: 'VLESS', host: 'other.example' }));
    });

    it('sums the address up under the field and marks what is neither', async () => {
      await ownMode();
      const cases = [
        ['hy2://pw@[2001:db8::1]:443', text('exit.addr.parsed_link', { label: 'Hysteria2', host: '2001:db8::1' }), false],
        ['ss://YWVzLTI1Ni1nY206cGFzcw==#n', 'Shadowsocks', false],
        ['socks5://h.example', text('exit.addr.parsed', { scheme: 'socks5', host: 'h.example', port: 1080 }), false],
        ['http://me@h:3128', text('exit.addr.parsed_user', { scheme: 'http', host: 'h', port: 3128, user: 'me' }), false],
        ['socks5://me:secret@h:1', `${text('exit.addr.parsed_user', { scheme: 'socks5', host: 'h', port: 1, user: 'me' })} · ••••`, false],
        ['SOCKS5://h:1', '', true],
        ['socks5://h:70000', '', true],
      ];
      for (const [address, line, invalid] of cases) {
        await field().fill(address);
        assert.equal(await summary().textContent(), line, address);
        assert.equal(await field().getAttribute('aria-invalid'), invalid ? 'true' : null, address);
      }
      assert.equal(await summary().getAttribute('aria-live'), 'polite');
      await audit(page, 'the own address marked invalid');
    });

    it('refuses an empty or invalid address locally', async () => {
      await ownMode();
      for (const [address, key] of [['  ', 'exit.addr.empty'], ['socks5://h:0', 'exit.addr.invalid'], ['SOCKS5://h:1', 'exit.addr.invalid']]) {
        await field().fill(address);
        await button(page, 'exit.addr.connect').click();
        await page.getByRole('status').filter({ hasText: en[key] }).waitFor();
        if (key === 'exit.addr.empty') await audit(page, 'the own address with a local error');
      }
      // Editing the text takes the stale reason away.
      await field().fill('socks5://h:1');
      assert.equal(await page.locator('.reason').count(), 0);
      assert.deepEqual(await calls('exit.set_proxy'), []);
    });

    it('splits a proxy into its parts, masks the password and rebuilds the address from them', async () => {
      await ownMode();
      await field().fill('http://me:secret@h.example:3128');
      await button(page, 'exit.addr.split').click();
      assert.equal(await field().inputValue(), 'http://me:••••@h.example:3128');
      assert.equal(await field().getAttribute('readonly'), '');
      const part = (key) => page.getByLabel(en[key], { exact: true });
      assert.equal(await part('exit.addr.host').inputValue(), 'h.example:3128');
      assert.equal(await part('exit.addr.user').inputValue(), 'me');
      assert.equal(await part('exit.addr.pass').inputValue(), 'secret');
      assert.equal(await part('exit.addr.pass').getAttribute('type'), 'password');
      await button(page, 'common.expand').click();
      assert.equal(await part('exit.addr.pass').getAttribute('type'), 'text');
      await button(page, 'common.collapse').waitFor();
      await audit(page, 'the own address split');
      await part('exit.addr.user').fill('a b');
      await part('exit.addr.pass').fill('p@ss');
      assert.equal(await field().inputValue(), 'http://a%20b:••••@h.example:3128');
      // Closing the split keeps the rebuilt text, shown in full again.
      await button(page, 'exit.addr.split').click();
      assert.equal(await field().inputValue(), 'http://a%20b:p%40ss@h.example:3128');
      await suite.harness.control('answer', { command: 'exit.set_proxy', value: { ok: true, error_code: null } });
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('status').filter({ hasText: en['exit.addr.ok'] }).waitFor();
      assert.deepEqual(await calls('exit.set_proxy'), [{ url: 'http://h.example:3128', user: 'a b', pass: 'p@ss' }]);
    });

    it('offers no split for a share link', async () => {
      await ownMode();
      await field().fill('vless://id@h:443');
      assert.equal(await button(page, 'exit.addr.split').count(), 0);
    });

    it('shows a failed answer or a refusal with its text, and the progress of a retry that goes through', async () => {
      await ownMode();
      await field().fill(`socks5://127.0.0.1:${await suite.harness.socks()}`);
      await suite.harness.control('answer', { command: 'exit.set_proxy', value: { ok: false, error_code: 'PROXY_AUTH_REJECTED' } });
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('alert').filter({ hasText: en['err.PROXY_AUTH_REJECTED'] }).waitFor();
      await suite.harness.control('refuse', { command: 'exit.set_proxy', value: { code: 'DAEMON_NOT_RUNNING' } });
      await button(page, 'exit.addr.connect').click();
      await page.getByRole('alert').filter({ hasText: en['err.DAEMON_NOT_RUNNING'] }).waitFor();
      await audit(page, 'the own address after a refusal');

      await suite.harness.control('release', { command: 'exit.set_proxy' });
      await suite.harness.control('hold', { command: 'exit.set_proxy' });
      await button(page, 'exit.addr.connect').click();
      const bar = page.getByRole('progressbar', { name: en['exit.addr.connecting'] });
      await bar.waitFor();
      assert.equal(await bar.getAttribute('aria-valuenow'), '10');
      await button(page, 'common.busy').waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
      await suite.harness.control('emit', { event: 'progress', payload: { op: 'exit.set_proxy', percent: 55, text: 'Almost there' } });
      await suite.harness.settled();
      assert.equal(await bar.getAttribute('aria-valuenow'), '55');
      await page.getByText('Almost there', { exact: true }).waitFor();
      await audit(page, 'the own address connecting');
      await suite.harness.control('release', { command: 'exit.set_proxy' });
      await page.getByRole('status').filter({ hasText: en['exit.addr.ok'] }).waitFor();
      // The finished run's progress entry is gone.
      assert.equal(await page.locator('.progress-layer').getAttribute('data-ops'), '');
      assert.equal((await calls('exit.set_proxy')).length, 3);
    });

    it('drops an answer that comes after the card closed', async () => {
      await ownMode({ clock: true });
      await field().fill('socks5://h:1');
      await suite.harness.control('hold', { command: 'exit.set_proxy' });
      await button(page, 'exit.addr.connect').click();
      await button(page, 'common.busy').waitFor();
      await page.getByRole('button', { name: en['ob.1.own_hide'] }).click();
      await page.getByTestId('key-panel').waitFor();
      await suite.harness.control('release', { command: 'exit.set_proxy' });
      await until(async () => (await calls('exit.set_proxy')).length === 1);
      await suite.harness.answered('exit.set_proxy');
      await page.clock.runFor(2_000);
      assert.deepEqual(await onboarding(page), { step: 1, path: null });
    });
  });

  describe('key-file mode', () => {
    const downloads = (dir) => join(dir, 'home', 'Downloads', keyName);
    const card = () => page.locator('.found-card');
    const dropZone = () => page.getByRole('button', { name: new RegExp(en['exit.key.drop']) });

    // Before the install a key file is only saved: the line says so, and
    // stays the longer pause of a saved address.
    it('imports the detected file, says it is saved untried and moves on to step 2 1600 ms later along "detected"', async () => {
      await open({ clock: true, files: { [`home/Downloads/${keyName}`]: validKey } });
      await card().waitFor();
      await audit(page, 'a detected key file');
      // Server U1 goes by its region's name, as everywhere the channel shows.
      assert.equal(await card().locator('.found-line').textContent(), text('ob.1.found_line', { name: en['exit.region.us'], expires: '2099-12' }));
      await suite.harness.control('hold', { command: 'exit.import_key' });
      await button(page, 'ob.1.use').click();
      const bar = page.getByRole('progressbar', { name: en['exit.key.checking'] });
      await bar.waitFor();
      await audit(page, 'a key file being checked');
      await suite.harness.control('release', { command: 'exit.import_key' });
      await page.getByRole('status').filter({ hasText: text('exit.key.saved', { expires: '2099-12' }) }).waitFor();
      await audit(page, 'a key file taken');
      assert.deepEqual(await calls('exit.import_key'), [{ path: downloads(suite.harness.dir) }]);
      assert.equal(await card().count(), 0);
      assert.equal(await page.locator('.progress-layer').getAttribute('data-ops'), '');
      await page.clock.runFor(1599);
      assert.deepEqual(await onboarding(page), { step: 1, path: null });
      await page.clock.runFor(1);
      await waitStep(page, 2);
      assert.deepEqual(await onboarding(page), { step: 2, path: 'detected' });
      // The staged file is the exit the state now shows.
      assert.equal((await ipc(page, 'state.get', {})).exit.kind, 'key');
    });

    // A file that names no expiry is said without one, found and taken.
    it('names a file without an expiry by its channel alone, found and saved', async () => {
      await open({ files: { [`home/Downloads/${keyName}`]: validKey.replace(/^# Expires = .*\n/m, '') } });
      await card().waitFor();
      assert.equal(await card().locator('.found-line').textContent(), en['exit.region.us']);
      await button(page, 'ob.1.use').click();
      await page.getByRole('status').filter({ hasText: en['exit.key.saved_open'] }).waitFor();
      assert.ok(!(await page.locator('.key-panel').textContent()).includes(en['exit.expires'].replace(' {expires}', '')));
    });

    it('shows an expired file\'s error with the vendor hint and stays ready to retry', async () => {
      await open({ files: { [`home/Downloads/${keyName}`]: validKey } });
      await card().waitFor();
      writeFileSync(downloads(suite.harness.dir), expiredKey);
      await button(page, 'ob.1.use').click();
      await page.getByRole('alert').filter({ hasText: en['err.KEY_EXPIRED'] }).waitFor();
      await page.getByText(en['exit.key.vendor_hint'], { exact: true }).waitFor();
      await audit(page, 'an expired key file');
      assert.equal(await button(page, 'ob.1.use').isEnabled(), true);
      assert.equal(await page.getByRole('button', { name: en['ob.1.other'] }).count(), 1);
    });

    it('shows the drop zone when the detection fails, and imports the file chosen in the dialog along "file"', async () => {
      const chosen = join('home', 'keys', keyName);
      await open({ files: { [chosen]: validKey }, refuse: 'exit.detect_files' });
      await dropZone().waitFor();
      await audit(page, 'the drop zone');
      assert.equal(await card().count(), 0);
      assert.equal(await page.getByRole('button', { name: en['ob.1.other'] }).count(), 0);
      // A cancelled dialog imports nothing.
      await dropZone().click();
      await until(async () => (await suite.harness.calls()).some((c) => c.facility === 'dialog.open'));
      await suite.harness.settled();
      assert.deepEqual(await calls('exit.import_key'), []);

      await suite.harness.control('dialog', { path: join(suite.harness.dir, chosen) });
      await dropZone().click();
      await page.getByRole('status').filter({ hasText: text('exit.key.saved', { expires: '2099-12' }) }).waitFor();
      assert.deepEqual(await calls('exit.import_key'), [{ path: join(suite.harness.dir, chosen) }]);
      await waitStep(page, 2);
      assert.deepEqual(await onboarding(page), { step: 2, path: 'file' });
    });

    it('marks a drag over the window and imports the first of two dropped paths', async () => {
      const first = join('home', 'dropped', keyName);
      await open({ files: { [first]: validKey, 'home/dropped/second.conf': validKey } });
      await dropZone().waitFor();
      const over = () => page.locator('.drop-zone').getAttribute('data-over');
      // A reported drag marks the zone, its leaving clears it.
      await dragListened();
      assert.equal(await over(), 'false');
      await suite.harness.control('emit', { event: 'shell:drag-drop', payload: { type: 'over' } });
      await suite.harness.settled();
      assert.equal(await over(), 'true');
      await audit(page, 'the drop zone under a drag');
      await suite.harness.control('hold', { command: 'exit.import_key' });
      await suite.harness.control('drop', { paths: [join(suite.harness.dir, first), join(suite.harness.dir, 'home/dropped/second.conf')] });
      await page.getByRole('progressbar', { name: en['exit.key.checking'] }).waitFor();
      assert.equal(await over(), 'false');
      await suite.harness.control('release', { command: 'exit.import_key' });
      await page.getByRole('status').filter({ hasText: text('exit.key.saved', { expires: '2099-12' }) }).waitFor();
      assert.deepEqual(await calls('exit.import_key'), [{ path: join(suite.harness.dir, first) }]);
    });

    it('takes a failed import\'s code, or UNKNOWN, to its text', async () => {
      await open();
      await dropZone().waitFor();
      await dragListened();
      const hint = () => page.getByText(en['exit.key.vendor_hint'], { exact: true });
      for (const [value, key, hinted] of [
        [{ ok: false }, 'common.failed', false],
        [{ ok: false, error_code: 'PROXY_UNREACHABLE' }, 'err.PROXY_UNREACHABLE', false],
        [{ ok: false, error_code: 'KEY_REVOKED' }, 'err.KEY_REVOKED', true],
        // The reader's code names what in the file was refused.
        [{ ok: false, error_code: 'KEY_INVALID_SIGNATURE', detail: 'TUNNEL_WG_PEERS' }, 'err.TUNNEL_WG_PEERS', true],
        [{ ok: false, error_code: 'KEY_NAME_INVALID', detail: 'IDENTITY_DEVICE_MISMATCH' }, 'err.IDENTITY_DEVICE_MISMATCH', true],
      ]) {
        await suite.harness.control('answer', { command: 'exit.import_key', value });
        await suite.harness.control('drop', { paths: ['/nowhere/x.conf'] });
        await page.getByRole('alert').filter({ hasText: en[key] }).waitFor();
        assert.equal(await hint().count(), hinted ? 1 : 0, key);
      }
    });

    it('switches to the own address and back, asking for the files again', async () => {
      await open();
      const detections = async () => (await suite.harness.commandNames()).filter((n) => n === 'exit.detect_files').length;
      await until(async () => (await detections()) === 1);
      await page.getByRole('button', { name: en['ob.1.own'] }).click();
      await page.getByTestId('addr-card').waitFor();
      await page.getByRole('button', { name: en['ob.1.own_hide'] }).click();
      await page.getByTestId('key-panel').waitFor();
      assert.deepEqual(await onboarding(page), { step: 1, path: null });
      await until(async () => (await detections()) === 2);
    });
  });
});
