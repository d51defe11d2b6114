// The exit sheet end to end: the real backend without a daemon, states with
// an exit, evidence and routes pushed as events or answered by script.
import { join } from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { englishSuite } from './english-app.mjs';
import { drawn, en, fill, keyFile, keyName } from './pages.mjs';
import { audit } from './axe.mjs';

const tokyo = { kind: 'key', name: 'Tokyo', latency_ms: 42, route: 'hy2', expires: '2027-03' };
const allPass = { rules_present: true, broker_healthy: true, all_pids_identified: true, probe_v4_ok: true, probe_v6_ok_or_disabled: true };
const rows = [
  { route: 'hy2', kbps_up: 800, latency_ms: 42, reliable: true, current: true },
  { route: 'tcp', kbps_up: 300, latency_ms: 120, reliable: false, current: false },
];

describe('exit sheet', () => {
  const suite = englishSuite();
  let app;
  let page;
  let harness;

  async function start(options) {
    app = await suite.start(options);
    ({ page, harness } = app);
  }

  const openSheet = (id, props) => app.openSheet(id, props);
  const closeSheet = () => app.closeSheet();
  const push = (fields) => app.push(fields);
  const sheet = () => page.getByRole('dialog', { name: en['exit.title'] });
  const button = (name) => sheet().getByRole('button', { name, exact: true });
  const count = async (name) => (await app.argsOf(name)).length;

  async function openDetails() {
    await button(en['common.details']).click();
    return sheet().getByTestId('routes-card');
  }

  it('opened to add a channel without one shows only the big panel', async () => {
    await start({ files: { [join('home', 'Downloads', keyName)]: keyFile('2099-12-31') } });
    await openSheet('exit', {});
    const use = button(en['ob.1.use']);
    await use.waitFor();
    assert.match(await use.getAttribute('class'), /\bbtn-big\b/);
    await audit(page, 'the exit sheet without a channel');
    assert.equal(await sheet().getByTestId('exit-current').count(), 0);
    assert.equal(await button(en['common.cancel']).count(), 0);
    assert.equal(await button(en['common.details']).count(), 0);
    assert.equal(await sheet().getByText(en['exit.change_lead']).count(), 0);
    await app.untilCalled('exit.list_routes', 1);
  });

  it('shows the current channel and the evidence it rests on', async () => {
    await start();
    const unfenced = [{ pid: 4242, name: 'claude', since: '2026-06-01T09:00:00Z' }];
    await push({ exit: tokyo, evidence: { ...allPass, probe_v6_ok_or_disabled: false }, unfenced });
    await openSheet('exit');
    const current = sheet().getByTestId('exit-current');
    await current.waitFor();
    assert.match(await current.textContent(), /Tokyo/);
    assert.ok((await current.textContent()).includes(`${en['exit.kind_key']} · ${fill('exit.expires', { expires: '2027-03' })}`));
    assert.ok((await current.textContent()).includes(en['signal.4']));
    const card = sheet().getByTestId('evidence-card');
    assert.ok((await card.textContent()).includes(`${fill('panel.latency', { ms: 42 })} · ${en['route.hy2']}`));
    const verdicts = await card.locator('.evidence-line').evaluateAll((lines) =>
      lines.map((l) => [l.querySelector('.evidence-text').textContent, l.querySelector('.evidence-verdict').textContent]));
    assert.deepEqual(verdicts, [
      [en['evidence.rules_present'], en['evidence.pass']],
      [en['evidence.broker_healthy'], en['evidence.pass']],
      [en['evidence.all_pids_identified'], en['evidence.fail']],
      [en['evidence.probe_ok'], en['evidence.fail']],
    ]);
      await audit(page, 'the exit sheet with its evidence');
    await button(en['evidence.tree']).click();
    await page.getByRole('dialog', { name: en['tree.title'] }).waitFor();
  });

  it('lists the routes, unreliable ones without speed or latency', async () => {
    await start({ script: { 'exit.list_routes': rows } });
    await push({ exit: tokyo });
    await openSheet('exit');
    const card = await openDetails();
    const shown = await card.locator('.route-row').evaluateAll((items) => items.map((r) => ({
      name: r.querySelector('.route-name').textContent,
      speed: r.querySelector('.route-speed').textContent,
      latency: r.querySelector('.route-latency').textContent,
      badge: r.querySelector('.badge')?.textContent ?? null,
      current: r.getAttribute('aria-current'),
    })));
    assert.deepEqual(shown, [
      { name: en['route.hy2'], speed: fill('exit.routes.speed', { kbps: 800 }), latency: fill('exit.routes.latency', { ms: 42 }), badge: en['exit.routes.current'], current: 'true' },
      { name: en['route.tcp'], speed: en['exit.routes.unreliable'], latency: '—', badge: null, current: null },
    ]);
    assert.equal(await card.getByRole('img', { name: en['exit.routes.unreliable'] }).count(), 1);
    assert.equal(await card.getByText(en['exit.routes.auto']).count(), 1);
    await audit(page, 'the exit sheet with its routes');
  });

  for (const [name, control] of [['a refused', 'refuse'], ['the real empty', null]]) {
    it(`shows no routes for ${name} list`, async () => {
      await start();
      if (control) await harness.control(control, { command: 'exit.list_routes', value: { code: 'TASK_FAILED' } });
      await push({ exit: tokyo });
      await openSheet('exit');
      const card = await openDetails();
      await card.getByText(en['exit.routes.empty']).waitFor();
      assert.equal(await card.locator('.route-row').count(), 0);
    });
  }

  it('reloads the routes once for a new exit, not for every state', async () => {
    await start();
    await push({ exit: tokyo });
    await openSheet('exit');
    await app.untilCalled('exit.list_routes', 1);
    await push({ exit: { ...tokyo, latency_ms: 80 }, evidence: allPass });
    await sheet().getByText(fill('panel.latency', { ms: 80 })).waitFor();
    await drawn(page);
    assert.equal(await count('exit.list_routes'), 1);
    // The stale answer of the first exit must not replace the new one's.
    await harness.control('hold', { command: 'exit.list_routes' });
    await push({ exit: { ...tokyo, name: 'Osaka' } });
    await harness.control('answer', { command: 'exit.list_routes', value: rows });
    await push({ exit: { ...tokyo, name: 'Osaka', route: 'tcp' } });
    const card = await openDetails();
    await card.locator('.route-row').first().waitFor();
    await app.release('exit.list_routes');
    assert.equal(await count('exit.list_routes'), 3);
    assert.equal(await card.locator('.route-row').count(), 2);
  });

  it('drops a route list that comes after the sheet closed', async () => {
    await start();
    await push({ exit: tokyo });
    await harness.control('hold', { command: 'exit.list_routes' });
    await openSheet('exit');
    await sheet().getByTestId('exit-current').waitFor();
    await closeSheet();
    await harness.control('answer', { command: 'exit.list_routes', value: rows });
    await openSheet('exit');
    const card = await openDetails();
    await card.locator('.route-row').first().waitFor();
    await app.release('exit.list_routes');
    assert.equal(await card.locator('.route-row').count(), 2);
  });

  it('tests the connection: no daemon, then answers with and without an address', async () => {
    await start({ exit: tokyo });
    await openSheet('exit');
    const result = sheet().locator('.exit-test-result');
    await button(en['exit.test.button']).click();
    await result.locator('.glyph-error').waitFor();
    assert.equal(await result.textContent(), fill('exit.test.fail', { reason: en['exit.test.not_installed'] }));
    // The button stays usable after a failure.
    await harness.control('answer', { command: 'exit.test', value: { ok: true, latency_ms: 37, exit_ip: '203.0.113.9' } });
    await button(en['exit.test.button']).click();
    await result.locator('.glyph-ok').waitFor();
    assert.equal(await result.textContent(), `${fill('exit.test.ok', { millis: 37 })} · 203.0.113.9`);
    await audit(page, 'the exit sheet after a connection test');
    await harness.control('answer', { command: 'exit.test', value: { ok: true, latency_ms: 12 } });
    await button(en['exit.test.button']).click();
    await page.waitForFunction((text) => document.querySelector('.exit-test-result')?.textContent === text,
      fill('exit.test.ok', { millis: 12 }));
    await harness.control('refuse', { command: 'exit.test', value: { code: 'OFFLINE' } });
    await button(en['exit.test.button']).click();
    await page.waitForFunction((text) => document.querySelector('.exit-test-result')?.textContent === text,
      fill('exit.test.fail', { reason: en['err.OFFLINE'] }));
  });

  it('drops a test answer that comes after the sheet closed', async () => {
    await start({ exit: tokyo });
    await harness.control('hold', { command: 'exit.test' });
    await openSheet('exit');
    await button(en['exit.test.button']).click();
    await sheet().getByText(en['exit.test.testing']).waitFor();
    await closeSheet();
    await openSheet('exit');
    await sheet().getByTestId('exit-current').waitFor();
    await app.release('exit.test');
    assert.equal(await sheet().locator('.exit-test-result').textContent(), '');
  });

  it('changes the channel and returns to the current one on cancel', async () => {
    await start({ exit: tokyo });
    await openSheet('exit');
    await button(en['exit.change']).click();
    await push({ light: 'protected' });
    await sheet().getByText(en['exit.change_lead']).waitFor();
    assert.equal(await sheet().locator('.channel-panel').count(), 1);
    assert.equal(await sheet().getByTestId('evidence-card').count(), 0);
    assert.equal(await button(en['exit.test.button']).count(), 0);
    await audit(page, 'the exit sheet changing the channel');
    // With isolation off the lead says what is tried before it is taken.
    await push({ light: 'off' });
    await sheet().getByText(en['exit.change_lead_off']).waitFor();
    await button(en['common.cancel']).click();
    await sheet().getByTestId('evidence-card').waitFor();
    assert.equal(await sheet().locator('.channel-panel').count(), 0);
  });

  it('returns to the current channel once a new key file is in, and reloads the routes for it', async () => {
    const picked = join('home', 'picked', keyName);
    await start({ exit: tokyo, files: { [picked]: keyFile('2099-12-31') } });
    await openSheet('exit');
    await app.untilCalled('exit.list_routes', 1);
    await button(en['exit.change']).click();
    await harness.control('dialog', { path: join(harness.dir, picked) });
    await sheet().getByRole('button', { name: new RegExp(en['exit.key.drop']) }).click();
    // No daemon here: the file is saved untried, and the line says so.
    await sheet().getByText(fill('exit.key.saved', { expires: '2099-12' })).waitFor();
    // The panel is done 1600 ms later: change mode ends.
    await sheet().getByTestId('evidence-card').waitFor();
    assert.equal(await sheet().locator('.channel-panel').count(), 0);
    assert.deepEqual(await app.argsOf('exit.import_key'), [{ path: join(harness.dir, picked) }]);
    const before = await count('exit.list_routes');
    await push({ exit: { kind: 'key', name: 'US1', latency_ms: null, route: null, expires: '2099-12-31' } });
    // One name for the channel throughout the sheet: its region's.
    await sheet().locator('.exit-name', { hasText: en['exit.region.us'] }).waitFor();
    assert.equal(await sheet().locator('.evidence-exit').textContent(), en['exit.region.us']);
    assert.equal(await sheet().getByText('US1').count(), 0);
    await app.untilCalled('exit.list_routes', before + 1);
  });

  for (const props of [{ change: true }, { vendorHint: true }]) {
    it(`opens in change mode with ${Object.keys(props)[0]}`, async () => {
      await start({ exit: tokyo });
      await openSheet('exit', props);
      await sheet().locator('.channel-panel').waitFor({ state: 'attached' });
      assert.equal(await button(en['common.cancel']).count(), 1);
      assert.equal(await button(en['exit.change']).count(), 0);
      await audit(page, `the exit sheet opened with ${Object.keys(props)[0]}`);
    });
  }
});
