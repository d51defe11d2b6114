// The main view end to end: states pushed through the harness, the view's
// texts and commands read back, answers scripted where no daemon can give them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { drawn, en, englishSettings, fill as text, ipc, ready, until } from './pages.mjs';
import { audit } from './axe.mjs';

const exit = { kind: 'proxy', name: 'Tokyo', latency_ms: 80, route: null, expires: null };


describe('main view', () => {
  const suite = harnessSuite({
    files: { 'data/exit-cache.json': JSON.stringify(exit), ...englishSettings({ autostart: false }) },
  });
  let page;
  let base;

  // The main view in English, its state the backend's own with the
  // given changes; the clock frozen when asked.
  async function open({ clock = false, ...over } = {}) {
    page = await suite.harness.open(suite.context, { clock });
    await page.waitForSelector('#root main[data-view="main"]');
    // Listening: a state pushed before the subscription would be lost.
    await ready(suite.harness, page);
    base = await ipc(page, 'state.get');
    await push(over);
    return page;
  }

  async function push(over) {
    const state = { ...base, light: 'protected', headline: '', detail: '', action: null, surfaces: [], ...over };
    await emit('state:changed', state);
    return state;
  }

  // The glyph's running motions toward `mark`: at once, or those that
  // change() starts, read in the page as its redraw lands (read afterwards,
  // a busy machine could let them end first).
  const glyphMotions = (mark) => page.evaluate((m) => {
    window.__glyphMotions = (to) => document.querySelector('.hero-glyph').getAnimations({ subtree: true })
      .filter((a) => a.playState === 'running')
      .map((a) => ({
        on: a.effect.target.matches('circle') ? 'disc' : a.effect.target.classList.contains(`hero-mark-${to}`) ? 'new' : 'old',
        tag: a.effect.target.tagName,
        ms: a.effect.getTiming().duration,
        scale: a.effect.getKeyframes().some((k) => k.transform),
      }))
      .sort((x, y) => x.on.localeCompare(y.on));
    return window.__glyphMotions(m);
  }, mark);

  async function motionsOf(change, mark, withTag = false) {
    await glyphMotions(mark);
    await page.evaluate((m) => {
      window.__glyphStarted = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          const list = window.__glyphMotions(m);
          if (list.length === 0) return;
          seen.disconnect();
          resolve(list);
        });
        seen.observe(document.getElementById('root'), { subtree: true, childList: true, attributes: true });
      });
    }, mark);
    await change();
    const list = await page.evaluate(() => window.__glyphStarted);
    return withTag ? list : list.map(({ tag, ...rest }) => rest);
  }

  async function emit(event, payload) {
    await suite.harness.control('emit', { event, payload });
    await suite.harness.settled();
  }

  const headline = () => page.locator('.hero-headline > [aria-hidden="true"]').textContent();
  const sentence = () => page.getByTestId('hero-status').locator('.sr-only').textContent();
  const layer = (which) => page.locator(`.${which}-layer`).getAttribute(`data-${which}`);
  const button = (name) => page.getByRole('button', { name, exact: true });
  const opened = (which) => page.evaluate((w) => window.__VORLO_STORE__.get()[w], which);
  const closeSheet = async () => {
    // The frame's own close (a sheet's footer may hold a "Close" of its own),
    // once a sheet closed just before has left.
    await until(async () => (await page.locator('.sheet-layer .sheet').count()) === 1, 'one sheet');
    await page.locator('.sheet-layer .sheet-close').click();
    await until(async () => (await layer('sheet')) === '', 'the sheet to close');
  };
  const calls = async (from = 0) => (await suite.harness.calls()).filter((c) => c.name).slice(from);
  const named = async (name) => (await calls()).filter((c) => c.name === name);

  describe('hero', () => {
    it('counts the pause down every second', async () => {
      await open({ clock: true });
      const now = await page.evaluate(() => Date.now());
      await push({ light: 'allowed_temp', detail: 'Back soon', temp_allow_until: new Date(now + 90_000).toISOString() });
      assert.equal(await headline(), text('light.allowed_temp', { time: '01:30' }));
      assert.equal(await sentence(), `${text('hero.allow_left', { min: 2 })}. Back soon`);
      await audit(page, 'the main view while isolation pauses');
      await page.clock.runFor(1_000);
      assert.equal(await headline(), text('light.allowed_temp', { time: '01:29' }));
      await page.clock.runFor(89_000);
      assert.equal(await headline(), text('light.allowed_temp', { time: '00:00' }));
      assert.equal(await sentence(), `${text('hero.allow_left', { min: 1 })}. Back soon`);
      // With the pause and no action, the row offers to resume.
      await suite.harness.control('answer', { command: 'protect.resume', value: { ok: true } });
      await button(text('action.resume')).click();
      await until(async () => (await named('protect.resume')).length === 1, 'protect.resume');
    });

    it('falls back to the light text and never reads the headline out', async () => {
      await open({ light: 'needs_look', headline: '   ', detail: 'Something slipped' });
      assert.equal(await headline(), text('light.needs_look'));
      await push({ light: 'needs_look', headline: 'Custom words', detail: 'Something slipped' });
      assert.equal(await headline(), 'Custom words');
      assert.equal(await sentence(), `${text('hero.aria', { word: text('light.needs_look'), name: 'Tokyo' })}. Something slipped`);
      const region = page.getByRole('region', { name: text('hero.region') });
      assert.equal(await region.count(), 1);
      await audit(page, 'the main view that needs a look');
    });

    it('changes the mark with motion, except on the first draw', async () => {
      page = await suite.harness.open(suite.context);
      await page.waitForSelector('#root main[data-view="main"] .hero-glyph');
      assert.deepEqual(await glyphMotions('off'), []);
      await ready(suite.harness, page);
      base = await ipc(page, 'state.get');
      assert.deepEqual(await motionsOf(() => push({ light: 'needs_look' }), 'needs_look'), [
        { on: 'disc', ms: 400, scale: false }, { on: 'new', ms: 400, scale: true }, { on: 'old', ms: 400, scale: true },
      ]);
      await page.locator('.hero-mark').nth(1).waitFor({ state: 'detached' });
      await emit('shell:a11y', { reduce_transparency: false, reduce_motion: true });
      assert.deepEqual(await motionsOf(() => push({ light: 'blocked' }), 'blocked'),
        [{ on: 'new', ms: 100, scale: false }, { on: 'old', ms: 100, scale: false }]);
    });

    it('changes the disc colour over the shorter emphasis on Linux', async () => {
      // The harness's start-up object says macOS even with shell.info
      // refused, so the stored platform is set as boot sets it.
      await open({ light: 'protected' });
      await page.evaluate(() => window.__VORLO_STORE__.set({ platform: 'linux' }));
      await page.locator('.hero-mark').nth(1).waitFor({ state: 'detached' });
      const timings = (await motionsOf(() => push({ light: 'needs_look' }), 'needs_look', true))
        .map((a) => `${a.tag}:${a.ms}`).sort();
      assert.deepEqual(timings, ['circle:200', 'g:400', 'g:400']);
    });

    it('leads to the unfenced list, the roll-back and the sign-in', async () => {
      const unfenced = [{ pid: 7, name: 'claude', since: '2026-06-01T09:00:00Z' }];
      await open({ action: { id: 'relaunch_claude', label: 'Reopen' }, unfenced });
      await audit(page, 'the main view offering to reopen Claude');
      await button(text('hero.see_which')).click();
      assert.equal(await layer('sheet'), 'unfenced');
      await closeSheet();
      await push({ action: { id: 'resume_clean', label: 'Go on' } });
      await button(text('action.rollback_clean')).click();
      assert.deepEqual(await opened('sheet'), { id: 'clean', props: { interrupted: true } });
      await closeSheet();
      await push({ claude: { ...base.claude, logged_in: false, entries: [{ kind: 'native' }] } });
      await page.getByText(text('notice.login')).waitFor();
      await audit(page, 'the main view with the sign-in notice');
      await button(text('notice.login_action')).click();
      assert.equal(await layer('sheet'), 'login');
    });

    it('shows a notice unless the hero says the same, with its action and dismiss', async () => {
      await open({ light: 'blocked', detail: 'The channel is down' });
      await emit('error', { code: 'PROXY_UNREACHABLE', headline: 'h', detail: 'The channel is down', action: null });
      assert.equal(await page.locator('.notice-error').count(), 0);
      await emit('error', { code: 'X', headline: 'h', detail: 'Another fault', action: { id: 'view', label: 'Look at it' } });
      const notice = page.locator('.notice-error').filter({ hasText: 'Another fault' });
      await notice.waitFor();
      await audit(page, 'the main view with a notice');
      await notice.getByRole('button', { name: 'Look at it' }).click();
      assert.equal(await layer('sheet'), 'health');
      await closeSheet();
      await notice.getByRole('button', { name: text('notice.dismiss') }).click();
      assert.equal(await page.locator('.notice-error').count(), 0);
    });

    it('clears its error for good when the state it came under changes', async () => {
      await open({ light: 'blocked', action: { id: 'reconnect', label: 'Reconnect now' } });
      await suite.harness.control('answer', { command: 'exit.reconnect', value: { ok: false, error_code: 'TIMEOUT' } });
      await button('Reconnect now').click();
      const error = page.locator('.hero-error');
      await error.getByText(text('common.timeout')).waitFor();
      await audit(page, 'the hero with an error');
      await push({ light: 'blocked', detail: 'changed', action: { id: 'reconnect', label: 'Reconnect now' } });
      // Cleared by an effect after the next paint.
      await error.waitFor({ state: 'detached' });
      // For good: the state it came under, back again, does not bring it back.
      await push({ light: 'blocked', action: { id: 'reconnect', label: 'Reconnect now' } });
      await page.waitForFunction(() => window.__VORLO_STORE__.get().state.detail === '');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await error.count(), 0);
    });

    it('sends one command for a double press', async () => {
      await open({ light: 'blocked', action: { id: 'repair', label: 'Fix it' } });
      await suite.harness.control('hold', { command: 'health.fix' });
      await button('Fix it').dblclick();
      await until(async () => (await named('health.fix')).length === 1, 'health.fix');
      await page.getByRole('button', { name: text('common.busy') }).waitFor();
      await audit(page, 'the hero while busy');
      await suite.harness.control('release', { command: 'health.fix' });
      await button('Fix it').waitFor();
      assert.equal((await named('health.fix')).length, 1);
    });
  });

  describe('action table', () => {
    const ok = { ok: true, error_code: null };
    // id, the commands it sends (name and args, or name), what it opens.
    const rows = [
      ['retry', [{ name: 'exit.reconnect' }, { name: 'state.get' }], null, { light: 'blocked' }],
      ['retry', [{ name: 'protect.on' }], null, { light: 'off' }],
      ['reconnect', [{ name: 'exit.reconnect' }], null],
      ['repair', [{ name: 'health.fix', args: { item_id: 'fence_and_residue' } }], null],
      ['resume_protect', [{ name: 'protect.resume' }, { name: 'state.get' }], null],
      ['open_site', [{ name: 'shell.open_url', args: { url: 'https://vorlo.app/' } }], null],
      ['restart_app', [{ name: 'update.apply' }], null],
      // The exit sheet asks for its routes, its channel panel for key files, as they open.
      ['change_exit', [{ name: 'exit.list_routes' }, { name: 'exit.detect_files' }], ['sheet', 'exit', { change: true }]],
      ['contact_vendor', [{ name: 'exit.list_routes' }, { name: 'exit.detect_files' }], ['sheet', 'exit', { vendorHint: true }]],
      ['resume_clean', [], ['sheet', 'clean', { interrupted: true }]],
      ['rollback_clean', [], ['sheet', 'clean', { interrupted: true }]],
      // The check-up sheet runs its quick check as it opens.
      ['view', [{ name: 'health.run', args: { level: 'quick' } }], ['sheet', 'health', {}]],
      ['restart_claude_hint', [], ['sheet', 'unfenced', {}]],
      ['launch_rockets', [], null],
      // Last: the dialog stays open above the view.
      ['relaunch_claude', [], ['dialog', 'confirm_relaunch', {}]],
    ];

    const unordered = new Set(['change_exit', 'contact_vendor']);

    it('runs each action from the hero', async () => {
      await open();
      for (const command of ['protect.on', 'exit.reconnect', 'health.fix', 'protect.resume', 'update.apply', 'shell.open_url']) {
        await suite.harness.control('answer', { command, value: ok });
      }
      for (const [id, sent, opens, over = {}] of rows) {
        const label = `Run ${id}`;
        await push({ action: { id, label }, evidence: { ...base.evidence, rules_present: false }, ...over });
        const before = (await calls()).length;
        const press = button(label);
        assert.equal(await press.locator('svg.icon').count(), id === 'launch_rockets' ? 0 : 1, id);
        await press.click();
        if (opens) {
          await until(async () => (await layer(opens[0])) === opens[1], `${id} opens ${opens[1]}`);
          assert.deepEqual(await opened(opens[0]), { id: opens[1], props: opens[2] }, id);
          if (opens[0] === 'sheet') await closeSheet();
        }
        if (sent.length > 0) {
          await until(async () => (await calls(before)).length >= sent.length, `${id} commands`);
        } else {
          await drawn(page);
        }
        const got = await calls(before);
        // The exit sheet and its channel panel ask as each shows: either may be first.
        const names = (list) => (unordered.has(id) ? list.map((c) => c.name).sort() : list.map((c) => c.name));
        assert.deepEqual(names(got), names(sent), id);
        for (const [i, want] of sent.entries()) {
          if (want.args) assert.deepEqual(got[i].args, want.args, id);
        }
        await page.locator('.hero [aria-busy="true"]').waitFor({ state: 'detached' });
      }
    });
  });

  describe('switch', () => {
    const protectSwitch = () => page.getByRole('switch', { name: new RegExp(`^${text('protect.label')}`) });

    it('off with an exit: the hero and the switch run the same protect-on', async () => {
      await open({ light: 'off', evidence: { ...base.evidence, rules_present: false } });
      await suite.harness.control('answer', { command: 'protect.on', value: { ok: true, error_code: null } });
      assert.equal(await protectSwitch().getAttribute('aria-checked'), 'false');
      await button(text('ob.2.button')).click();
      await until(async () => (await named('protect.on')).length === 1, 'protect.on from the hero');
      await protectSwitch().click();
      await until(async () => (await named('protect.on')).length === 2, 'protect.on from the switch');
      assert.deepEqual((await named('protect.on')).map((c) => c.args), [{}, {}]);
    });

    it('shows the error of a failed protect-on as its reason', async () => {
      await open({ light: 'off', evidence: { ...base.evidence, rules_present: false } });
      await suite.harness.control('answer', { command: 'protect.on', value: { ok: false, error_code: 'TIMEOUT' } });
      await protectSwitch().click();
      await page.locator('.switch-row').getByText(text('common.timeout')).waitFor();
    });

    it('off without an exit: the reason for 4 s and nothing sent', async () => {
      await open({ clock: true, light: 'off', evidence: { ...base.evidence, rules_present: false } });
      // Events alone cannot show the main view without an exit (onboarding
      // takes over), so the store is set as a finished onboarding leaves it.
      await page.evaluate(() => {
        const { state } = window.__VORLO_STORE__.get();
        window.__VORLO_STORE__.set({ state: { ...state, exit: { ...state.exit, kind: 'none', name: null } }, onboarding: null });
      });
      await protectSwitch().click();
      const reason = page.locator('.switch-row').getByText(text('protect.reason_no_exit'));
      await reason.waitFor();
      await audit(page, 'the switch with a reason');
      await page.clock.runFor(3_999);
      assert.equal(await reason.count(), 1);
      await page.clock.runFor(1);
      assert.equal(await reason.count(), 0);
      assert.equal((await named('protect.on')).length, 0);
    });

    it('on: asks before turning protection off', async () => {
      await open({ light: 'protected' });
      assert.equal(await protectSwitch().getAttribute('aria-checked'), 'true');
      await protectSwitch().click();
      assert.equal(await layer('dialog'), 'confirm_off');
      await audit(page, 'the confirmation to end isolation');
      assert.equal((await named('protect.off')).length, 0);
    });

    it('while protecting: a ring with the percentage, and the busy reason for 4 s', async () => {
      await open({ clock: true, light: 'off', evidence: { ...base.evidence, rules_present: false } });
      await emit('progress', { op: 'protect.on', percent: 40, text: 'x' });
      const row = page.locator('.switch-row');
      assert.equal(await protectSwitch().getAttribute('aria-busy'), 'true');
      await row.getByText(text('protect.busy')).waitFor();
      assert.equal(await row.locator('svg.ring:not(.ring-spin)').count(), 1);
      await protectSwitch().click();
      const reason = row.getByText(text('protect.reason_busy'));
      await reason.waitFor();
      await audit(page, 'the switch while protecting');
      await page.clock.runFor(3_999);
      assert.equal(await reason.count(), 1);
      await page.clock.runFor(1);
      assert.equal(await reason.count(), 0);
      assert.equal((await named('protect.on')).length, 0);
    });
  });

  describe('key tiles', () => {
    // Named by their title first, then what else they show.
    const tile = (title) => page.getByRole('button', { name: new RegExp(`^${title} `) });

    // Unavailable tiles are marked disabled for assistive technology yet
    // take presses, which Playwright's own checks would refuse.
    it('explain why they are unavailable instead of opening', async () => {
      await open({ clock: true });
      await emit('progress', { op: 'health.run', percent: 10, text: 'x' });
      const check = tile(text('key.check'));
      const clean = tile(text('key.clean'));
      // The busy check-up tile: a ring, described as working.
      assert.equal(await check.locator('svg.ring').count(), 1);
      assert.equal(await check.getAttribute('aria-busy'), 'true');
      const described = await check.getAttribute('aria-describedby');
      assert.equal(await page.locator(`#${described}`).textContent(), text('key.busy'));
      await clean.click({ force: true });
      await clean.getByText(text('key.reason_checking')).waitFor();
      await audit(page, 'the key tiles while a check-up runs');
      assert.equal(await layer('sheet'), '');
      assert.equal(await clean.getAttribute('aria-disabled'), 'true');
      // Protecting wins over checking.
      await emit('progress', { op: 'protect.on', percent: 10, text: 'x' });
      await clean.click({ force: true });
      await clean.getByText(text('key.reason_protecting')).waitFor();
      assert.equal(await clean.getByText(text('key.reason_checking')).count(), 0);
      // A newer reason, of any element, replaces it and starts its own 4 s.
      await page.clock.runFor(2_000);
      await page.getByRole('switch').click();
      const busy = page.locator('.switch-row').getByText(text('protect.reason_busy'));
      await busy.waitFor();
      assert.equal(await clean.locator('.tile-reason').count(), 0);
      await page.clock.runFor(3_999);
      assert.equal(await busy.count(), 1);
      await page.clock.runFor(1);
      assert.equal(await busy.count(), 0);
      // The check-up tile still opens its sheet.
      await check.click();
      assert.equal(await layer('sheet'), 'health');
    });

    it('the check tile waits for a cleanup; without work both open', async () => {
      await open({ clock: true });
      await emit('progress', { op: 'clean.run', percent: 10, text: 'x' });
      await tile(text('key.check')).click({ force: true });
      await tile(text('key.check')).getByText(text('key.reason_cleaning')).waitFor();
      assert.equal(await layer('sheet'), '');
      await emit('progress', { op: 'clean.run', percent: 100, text: 'x' });
      await page.clock.runFor(600);
      assert.equal(await page.locator('.progress-layer').getAttribute('data-ops'), '');
      await tile(text('key.clean')).click();
      assert.equal(await layer('sheet'), 'clean');
    });
  });

  describe('channel row and footer', () => {
    it('names the channel and its signal, and opens the sheets', async () => {
      await open({ exit: { ...exit, name: 'us7', latency_ms: 80 } });
      const row = button(text('hero.exit_aria', { name: text('exit.region.us'), speed: text('signal.3') }));
      await row.click();
      assert.equal(await layer('sheet'), 'exit');
      await closeSheet();
      // Each blocked reason says itself under the name; "unreachable" only
      // for a channel that failed its probe.
      const reasons = [
        [null, 'exit.status.blocked'],
        ['unreachable', 'exit.status.unreachable'],
        ['channel_down', 'exit.status.unreachable'],
        ['auth_rejected', 'exit.status.auth_rejected'],
        ['unstable', 'exit.status.unstable'],
        ['session_over', 'exit.status.session_over'],
        ['service_silent', 'exit.status.service_silent'],
        ['engine_restarting', 'exit.status.engine_restarting'],
        ['port_held', 'exit.status.port_held'],
        ['offline', 'exit.status.offline'],
        ['not_running', 'exit.status.not_running'],
      ];
      for (const [condition, key] of reasons) {
        await push({ light: 'blocked', exit: { ...exit, latency_ms: 20, condition, held_port: condition === 'port_held' ? 21080 : null } });
        const status = text(key, { port: 21080 });
        const row = button(text('hero.exit_aria', { name: text('exit.value_status', { name: 'Tokyo', status }), speed: text('signal.0') }));
        await row.locator('.channel-status').getByText(status, { exact: true }).waitFor();
        assert.equal(await row.locator('.channel-name').textContent(), 'Tokyo', String(condition));
        if (condition === 'port_held') assert.match(status, /21080/);
        if (condition === 'channel_down') await audit(page, 'the main view with the channel down');
      }
      // Not blocked: the name alone.
      await push({ light: 'protected', exit: { ...exit, latency_ms: 20 } });
      await page.locator('.channel-row .channel-status').waitFor({ state: 'detached' });
      await button(text('footer.settings')).click();
      assert.equal(await layer('sheet'), 'settings');
    });
  });

  describe('surface row', () => {
    const surface = (over) => ({ id: 'terminal', label: '', score: 70, band: 'medium', available: true, selected: false, live: true, ...over });

    it('is left out when no surface is usable', async () => {
      await open({ surfaces: [surface({ score: null, available: false }), surface({ id: 'remote', score: null, available: false })] });
      assert.equal(await page.getByRole('radiogroup').count(), 0);
    });

    it('lists the surfaces with their stars and selects another', async () => {
      await open({
        surfaces: [
          surface({ selected: true }),
          surface({ id: 'remote', score: 90, band: 'high', live: false }),
          surface({ id: 'desktop', score: null, available: true }),
        ],
      });
      await suite.harness.control('answer', { command: 'surface.select', value: { ok: true } });
      const group = page.getByRole('radiogroup', { name: text('surface.section') });
      const terminal = group.getByRole('radio', { name: text('surface.aria_stars', { label: text('surface.terminal'), stars: 3.5, band: text('surface.band.medium') }) });
      assert.equal(await terminal.getAttribute('aria-checked'), 'true');
      // Three full stars and one half.
      const opaque = await terminal.locator('.stars svg').evaluateAll((stars) =>
        stars.map((s) => (s.children.length === 2 ? 'half' : s.children[0].getAttribute('opacity'))));
      assert.deepEqual(opaque, ['1', '1', '1', 'half', '0.22']);
      const desktop = group.getByRole('radio', { name: `${text('surface.desktop')}，${text('surface.unavailable')}` });
      assert.equal(await desktop.locator('.stars').count(), 0);
      await page.getByText(text('surface.projected')).waitFor({ state: 'attached' });
      await audit(page, 'the surface row');
      await terminal.click();
      await group.getByRole('radio', { name: text('surface.aria_stars_projected', { label: text('surface.remote'), stars: 4.5, band: text('surface.band.high') }) }).click();
      await until(async () => (await named('surface.select')).length > 0, 'surface.select');
      assert.deepEqual((await named('surface.select')).map((c) => c.args), [{ id: 'remote' }]);
      await button(text('surface.help')).click();
      assert.equal(await layer('sheet'), 'surface');
    });
  });

  describe('by keyboard', () => {
    const surface = (id, over = {}) => ({ id, label: '', score: 70, band: 'medium', available: true, selected: false, live: true, ...over });
    const focusedSurface = () => page.evaluate(() => document.activeElement?.dataset.surface ?? null);
    const stops = () => page.getByRole('radio').evaluateAll((radios) => radios.map((r) => r.tabIndex));

    it('takes the surfaces as one Tab stop whose arrow keys move to a surface and pick it', async () => {
      await open({ surfaces: [surface('terminal', { selected: true }), surface('remote'), surface('desktop')] });
      // Answered here, so that no new state moves the selection meanwhile.
      await suite.harness.control('answer', { command: 'surface.select', value: { ok: true } });
      assert.deepEqual(await stops(), [0, -1, -1]);
      await page.getByRole('radio').first().focus();
      for (const [key, to] of [['ArrowRight', 'remote'], ['ArrowLeft', 'terminal'], ['ArrowUp', 'desktop'], ['Home', 'terminal'], ['End', 'desktop'], ['ArrowDown', 'terminal']]) {
        await page.keyboard.press(key);
        assert.equal(await focusedSurface(), to, key);
      }
      // The stop follows the focus; the selected one sends nothing.
      assert.deepEqual(await stops(), [0, -1, -1]);
      await until(async () => (await named('surface.select')).length === 3, 'three picks');
      assert.deepEqual((await named('surface.select')).map((c) => c.args), [{ id: 'remote' }, { id: 'desktop' }, { id: 'desktop' }]);
      await page.keyboard.press('ArrowLeft');
      assert.deepEqual(await stops(), [-1, -1, 0]);
      // Tab leaves the group rather than walking through it.
      await page.keyboard.press('Tab');
      assert.equal(await focusedSurface(), null);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusedSurface(), 'desktop');
    });

    it('gives the focus on to the switch when the notice is dismissed, the notice said once by its region', async () => {
      await open({ light: 'blocked', detail: 'The channel is down' });
      // The live region is there, empty, before the error comes.
      const region = page.locator('.main-view > [role="alert"]');
      assert.equal(await region.textContent(), '');
      await emit('error', { code: 'X', headline: 'h', detail: 'Another fault', action: null });
      await until(async () => (await region.textContent()) === 'Another fault', 'the notice said');
      await page.getByRole('button', { name: text('notice.dismiss') }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.notice-error').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'switch');
      assert.equal(await region.textContent(), '');
    });
  });

  // What the daemon sends on its own: progress in fixed Chinese and its own
  // events in its default language, through the backend as they come.
  describe('the daemon in English', () => {
    // The CJK blocks, their punctuation and the full-width forms.
    const cjk = /[\u2E80-\u9FFF\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFFEF]/u;
    // The first such character on screen, with the text around it.
    const visibleCjk = () => page.evaluate((source) => {
      const text = document.body.innerText;
      const at = text.search(new RegExp(source, 'u'));
      return at < 0 ? null : text.slice(Math.max(0, at - 40), at + 40);
    }, cjk.source);
    const fromDaemon = async (event, payload) => {
      await suite.harness.control('daemon', { event, payload });
      await suite.harness.settled();
    };
    // op, percent, the daemon's text, the key the step is shown by.
    const steps = [
      ['protect.on', 20, '正在装围栏', 'progress.fence'],
      ['protect.on', 60, '正在启动引擎', 'progress.engine'],
      ['protect.on', 100, '完成', 'progress.done'],
      ['claude.relaunch', 10, '正在关闭围栏外的 Claude', 'progress.relaunch_closing'],
      ['claude.relaunch', 70, '正在重新打开', 'progress.relaunch_opening'],
      ['claude.relaunch', 100, '完成', 'progress.done'],
      ['exit.import_key', 10, '正在校验密钥文件', 'progress.key_check'],
      ['exit.import_key', 30, '正在保存密钥', 'progress.key_save'],
      ['exit.import_key', 50, '正在选最快的线路…', 'progress.route_pick'],
      ['exit.import_key', 90, '正在启动引擎', 'progress.engine'],
      ['update.apply', 40, '正在安装新版本', 'update.p.install'],
      ['update.apply', 80, '正在更新后台服务', 'progress.service_update'],
      ['update.apply', 100, '完成', 'progress.done'],
    ];
    const stepsOf = (op) => steps.filter(([o]) => o === op);
    // Each step of the operation as the daemon sends it, read where it shows.
    async function walk(op, where) {
      for (const [, percent, text, key] of stepsOf(op)) {
        await fromDaemon('progress', { op, percent, text });
        assert.equal(await page.evaluate((o) => window.__VORLO_STORE__.get().progress[o]?.text, op), en[key], `${op} ${percent}`);
        if (where) await where.getByText(en[key], { exact: true }).waitFor();
        assert.equal(await visibleCjk(), null, `${op} ${percent}`);
      }
    }

    it('shows each step of its operations in English', async () => {
      await open();
      await suite.harness.control('hold', { command: 'claude.relaunch' });
      await page.evaluate(() => window.__VORLO_STORE__.openDialog('confirm_relaunch', {}));
      await button(text('relaunch.confirm')).click();
      await walk('claude.relaunch', page.locator('.dialog-progress-text'));
      await suite.harness.control('release', { command: 'claude.relaunch' });
      await until(async () => (await button(text('relaunch.working')).count()) === 0, 'the relaunch ended');
      await page.evaluate(() => window.__VORLO_STORE__.closeDialog());

      await page.evaluate(() => window.__VORLO_STORE__.set({ onboarding: { step: 2, path: 'proxy' } }));
      await suite.harness.control('hold', { command: 'protect.on' });
      await button(text('ob.2.button')).click();
      await walk('protect.on', page.locator('.ob-isolation .ob-cta'));
      await suite.harness.control('release', { command: 'protect.on' });
      await suite.harness.answered('protect.on');
      await page.evaluate(() => window.__VORLO_STORE__.set({ onboarding: null }));

      // Shown by their bars' percent only; the texts the page holds are English too.
      await walk('exit.import_key');
      await walk('update.apply');
    });

    it('tells its own event in English, and the notice ends once the state recovers', async () => {
      await open({ light: 'protected' });
      // As the probe sends it: the channel stopped answering.
      await fromDaemon('error', {
        code: 'PROXY_UNREACHABLE', headline: '已阻断', detail: '连不上隔离通道', action: { id: 'change_exit', label: '更换通道' },
      });
      const notice = page.locator('.notice-error');
      await notice.getByText(text('notice.dismiss')).waitFor();
      assert.ok(await notice.getByRole('button', { name: 'Change channel' }).isVisible());
      assert.equal(await visibleCjk(), null);
      const said = await notice.locator('.notice-text').textContent();
      // The light turns: the hero says the same, so the line gives way.
      await push({ light: 'blocked', headline: 'Blocked', detail: said });
      assert.equal(await notice.count(), 0);
      await push({ light: 'protected', headline: 'Isolated', detail: 'Claude\'s traffic goes through your channel' });
      assert.equal(await notice.count(), 0);
      assert.equal(await opened('notice'), null);
      assert.equal(await visibleCjk(), null);
    });
  });

  describe('consent toast', () => {
    it('shows a password prompt, never the sign-in wait', async () => {
      await open();
      await emit('consent:required', { kind: 'login_wait', text: 'Finish in the browser' });
      assert.equal(await page.getByTestId('consent-toast').count(), 0);
      await emit('consent:required', { kind: 'system_password', text: 'Enter your password' });
      const toast = page.getByTestId('consent-toast');
      assert.equal(await toast.textContent(), 'Enter your password');
      assert.equal(await toast.locator('svg.ring').count(), 1);
      await audit(page, 'the consent toast');
    });
  });
});
