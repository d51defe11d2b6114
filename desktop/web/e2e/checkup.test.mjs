// The check-up sheet end to end: the real quick run and diagnostics export
// of the backend without a daemon, and scripted reports for the rows and
// their fixes.
import { existsSync } from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { argsOf, en, englishSettings, fill as text, openEnglish, until } from './pages.mjs';
import { audit } from './axe.mjs';

const lineDetail = {
  label: '.zshrc', value: '12 · HTTPS_PROXY=http://127.0.0.1:7890', level: 'warn',
  fix: { kind: 'comment_out_line', file: '/h/.zshrc', line: 12 }, fix_id: 'rc:.zshrc:12',
};
const row = (id, level, fix_available, details = [], title = id) =>
  ({ details, fix_available, id, level, text: `${id} text`, title });
const report = {
  rows: [
    row('entries', 'warn', true, [{ label: 'Port', value: '47012', fix: { kind: 'reveal_file', path: '/h/p.json' }, fix_id: 'rv:1' }]),
    row('fence_and_residue', 'ok', false),
    row('credentials', 'warn', true, [lineDetail, { label: 'Account', value: 'me@example.com' }]),
    row('exit_and_dns', 'ok', false, [{ label: 'DNS', value: 'through the channel', level: 'ok' }]),
    row('coexistence', 'ok', false),
  ],
  summary: { level: 'warn', text: 'Two rows from the backend' },
};

describe('check-up sheet', () => {
  const suite = harnessSuite({ files: { 'home/Desktop/.keep': '', ...englishSettings() } });
  let page;

  const sheet = () => page.getByRole('dialog', { name: text('health.title') });
  const rowOf = (id) => sheet().locator(`li[data-row="${id}"]`);
  const runs = () => argsOf(suite.harness, 'health.run');
  const fixes = () => argsOf(suite.harness, 'health.fix');
  // The calls of a command once there are n of them.
  const called = async (name, n = 1) => {
    await until(async () => (await argsOf(suite.harness, name)).length >= n, `${n} × ${name}`);
    return argsOf(suite.harness, name);
  };
  const rowCount = () => sheet().locator('li[data-row]').count();
  const untilRows = (n) => page.waitForFunction((k) => document.querySelectorAll('li[data-row]').length === k, n, { timeout: 30_000 });

  async function openSheet({ answer } = {}) {
    if (answer) await suite.harness.control('answer', { command: 'health.run', value: answer });
    page = await openEnglish(suite.harness, suite.context);
    await suite.harness.openSheet('health');
    await sheet().waitFor();
  }

  it('runs a quick check-up on opening, again on a language change, and a full one from the footer', async () => {
    await openSheet();
    // The backend's own quick run: five rows, no daemon needed.
    await untilRows(5);
    assert.equal(await rowCount(), 5);
    assert.deepEqual(await runs(), [{ level: 'quick' }]);
    // Nothing isolated here: the fence row is no green tick.
    const fence = rowOf('fence_and_residue').locator('.health-row-glyph');
    assert.equal(await fence.getAttribute('aria-label'), text('health.level.off'));
    assert.equal(await fence.locator('.glyph-off').count(), 1);
    await page.evaluate(() => window.__VORLO_STORE__.set({ lang: 'zh-CN' }));
    assert.deepEqual(await called('health.run', 2), [{ level: 'quick' }, { level: 'quick' }]);
    await page.evaluate(() => window.__VORLO_STORE__.set({ lang: 'en' }));
    await called('health.run', 3);
    await sheet().getByRole('button', { name: text('health.run_full') }).click({ timeout: 30_000 });
    assert.deepEqual((await called('health.run', 4)).at(-1), { level: 'full' });
  });

  it('shows the progress before the first report', async () => {
    await suite.harness.control('hold', { command: 'health.run' });
    await openSheet();
    const bar = sheet().getByRole('progressbar', { name: text('health.running') });
    await bar.waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '10');
    assert.ok(await sheet().locator('.health-running').getByText(text('health.running'), { exact: true }).isVisible());
    assert.equal(await sheet().getByRole('button', { name: text('common.busy') }).count(), 1);
    await suite.harness.control('emit', { event: 'progress', payload: { op: 'health.run', percent: 35, text: 'Looking at the shells' } });
    await sheet().locator('.health-running').getByText('Looking at the shells').waitFor();
    await audit(page, 'the check-up in progress', { languages: false });
    assert.equal(await bar.getAttribute('aria-valuenow'), '35');
    await suite.harness.control('release', { command: 'health.run' });
    await untilRows(5);
    assert.equal(await bar.count(), 0);
    assert.equal(await page.evaluate(() => 'health.run' in window.__VORLO_STORE__.get().progress), false);
  });

  it('shows a failed run above an empty sheet, and the full run tries again', async () => {
    await suite.harness.control('refuse', { command: 'health.run', value: { code: 'DAEMON_NOT_RUNNING' } });
    await openSheet();
    await sheet().getByRole('alert').filter({ hasText: en['err.DAEMON_NOT_RUNNING'] }).waitFor();
    await audit(page, 'the check-up that failed', { languages: false });
    assert.equal(await rowCount(), 0);
    await suite.harness.control('release', { command: 'health.run' });
    await sheet().getByRole('button', { name: text('health.run_full') }).click();
    await untilRows(5);
    assert.equal(await sheet().getByRole('alert').count(), 0);
  });

  it('offers a fix by what a row holds, and reveals the files its details name', async () => {
    await openSheet({ answer: report });
    await sheet().locator('.health-summary').getByText('Two rows from the backend').waitFor();
    assert.equal(await rowOf('credentials').getByRole('button', { name: text('health.fix_all') }).count(), 1);
    assert.equal(await rowOf('entries').getByRole('button', { name: text('health.fix'), exact: true }).count(), 1);
    assert.equal(await rowOf('fence_and_residue').getByRole('button').count(), 0);
    // Without a fix the details open from a button of their own.
    await rowOf('exit_and_dns').getByRole('button', { name: text('health.details') }).click();
    await rowOf('exit_and_dns').getByText('through the channel').waitFor();

    await rowOf('entries').getByRole('button', { name: text('health.details') }).click();
    const entryLine = rowOf('entries').locator('.health-detail');
    assert.deepEqual(await entryLine.getByRole('button').allTextContents(), [text('health.reveal')]);
    await entryLine.getByRole('button', { name: text('health.reveal') }).click();
    await rowOf('entries').getByRole('button', { name: text('common.collapse') }).waitFor();

    await rowOf('credentials').getByRole('button', { name: text('health.details') }).click();
    const line = rowOf('credentials').locator('.health-detail').first();
    await line.getByRole('button', { name: text('health.reveal') }).click();
    const reveals = await called('shell.reveal', 2);
    assert.deepEqual(reveals, [{ path: '/h/p.json' }, { path: '/h/.zshrc' }]);
    // A detail without a level is marked as information.
    assert.equal(await rowOf('credentials').getByRole('img', { name: text('health.detail_info') }).count(), 1);
    await audit(page, 'the check-up with its details open', { languages: false });

    await rowOf('credentials').getByRole('button', { name: text('common.copy') }).click();
    await rowOf('credentials').getByText(text('common.copied')).waitFor();
    const copied = (await suite.harness.calls()).filter((c) => c.facility === 'clipboard.write_text').map((c) => c.args.text);
    assert.deepEqual(copied, ['.zshrc: 12 · HTTPS_PROXY=http://127.0.0.1:7890\nAccount: me@example.com']);
  });

  it('replaces a fixed row, recounts the summary here and runs nothing', async () => {
    await openSheet({ answer: report });
    await sheet().locator('.health-summary').getByText('Two rows from the backend').waitFor();
    await rowOf('credentials').getByRole('button', { name: text('health.details') }).click();
    const fixedRow = row('credentials', 'ok', false, [], 'Sign-in fixed');
    await suite.harness.control('answer', {
      command: 'health.fix',
      value: { backup_path: '/h/backups/fix-1', daemon: null, detail: null, error_code: null, failed: [], fixed: ['rc:.zshrc:12'], ok: true, rechecked: true, row: fixedRow },
    });
    await rowOf('credentials').locator('.health-detail').first().getByRole('button', { name: text('health.fix'), exact: true }).click();
    await rowOf('credentials').getByText(text('health.rechecked')).waitFor();
    assert.ok(await rowOf('credentials').getByText('Sign-in fixed').isVisible());
    assert.ok(await sheet().locator('.health-summary').getByText(text('health.summary.warn', { n: 1 })).isVisible());
    assert.deepEqual(await fixes(), [{ item_id: 'credentials', detail: 'rc:.zshrc:12' }]);
    assert.equal((await runs()).length, 1);
    // The replaced row has no fix left and shows no error.
    assert.equal(await rowOf('credentials').getByRole('alert').count(), 0);
    await audit(page, 'the check-up with a rechecked row', { languages: false });
  });

  it('runs a quick check-up after a fix without a row, and names failed items and the backup', async () => {
    await openSheet({ answer: report });
    await sheet().locator('.health-summary').getByText('Two rows from the backend').waitFor();
    await suite.harness.control('answer', { command: 'health.fix', value: { ok: true, row: null, failed: [], fixed: ['x'], backup_path: null } });
    await rowOf('entries').getByRole('button', { name: text('health.fix'), exact: true }).click();
    assert.equal((await called('health.run', 2)).length, 2);
    assert.deepEqual(await fixes(), [{ item_id: 'entries' }]);
    await sheet().getByRole('button', { name: text('health.recheck') }).waitFor();

    await suite.harness.control('answer', {
      command: 'health.fix',
      value: {
        ok: false, error_code: 'INTERNAL_ERROR', row: null, fixed: [], backup_path: '/h/backups/fix-2',
        failed: [{ fix_id: 'rc:.zshrc:12', reason: 'gone: /h/.zshrc' }, { fix_id: 'chmod', reason: 'io: denied' }],
      },
    });
    await rowOf('credentials').getByRole('button', { name: text('health.fix_all') }).click();
    await rowOf('credentials').getByRole('alert').filter({ hasText: text('health.fix_partial', { n: 2 }) }).waitFor();
    await rowOf('credentials').getByRole('button', { name: text('health.details') }).click();
    await rowOf('credentials').getByText(text('health.backup_at')).waitFor();
    assert.ok(await rowOf('credentials').getByText('/h/backups/fix-2').isVisible());
    await audit(page, 'the check-up after a partial fix', { languages: false });
    await rowOf('credentials').locator('.health-backup').getByRole('button', { name: text('health.reveal') }).click();
    assert.deepEqual(await called('shell.reveal'), [{ path: '/h/backups/fix-2' }]);
    assert.equal((await runs()).length, 2);

    await suite.harness.control('answer', { command: 'health.fix', value: { ok: false, error_code: 'DAEMON_NOT_RUNNING', row: null, failed: [] } });
    await rowOf('entries').getByRole('button', { name: text('health.fix'), exact: true }).click();
    await rowOf('entries').getByRole('alert').filter({ hasText: en['err.DAEMON_NOT_RUNNING'] }).waitFor();
  });

  it('drops a row\'s fix error once a new check-up reports', async () => {
    await openSheet({ answer: report });
    await sheet().locator('.health-summary').getByText('Two rows from the backend').waitFor();
    // Fixed, but the recheck still finds the problem: the row stays, with its error.
    const stillOpen = row('credentials', 'warn', true, [lineDetail], 'Still open');
    await suite.harness.control('answer', {
      command: 'health.fix',
      value: { backup_path: null, daemon: null, detail: null, error_code: 'NOT_FIXED', failed: [], fixed: ['rc:.zshrc:12'], ok: false, rechecked: true, row: stillOpen },
    });
    await rowOf('credentials').getByRole('button', { name: text('health.fix_all') }).click();
    const error = rowOf('credentials').getByRole('alert').filter({ hasText: en['err.NOT_FIXED'] });
    await error.waitFor();
    assert.equal((await runs()).length, 1);
    for (const button of ['health.recheck', 'health.run_full']) {
      const before = (await runs()).length;
      await sheet().getByRole('button', { name: text(button) }).click();
      await called('health.run', before + 1);
      await suite.harness.answered('health.run');
      // The new report's row, not the fixed one.
      await until(async () => (await rowOf('credentials').locator('.health-row-title').textContent()) === 'credentials', 'the new report');
      assert.equal(await rowOf('credentials').getByRole('alert').count(), 0, button);
      // A fix error from now on shows again.
      if (button === 'health.recheck') {
        await rowOf('credentials').getByRole('button', { name: text('health.fix_all') }).click();
        await error.waitFor();
      }
    }
  });

  it('exports the diagnostics to the Desktop and reveals them, or says the export failed', async () => {
    await openSheet({ answer: report });
    await sheet().locator('.health-summary').getByText('Two rows from the backend').waitFor();
    await sheet().getByRole('button', { name: text('health.export') }).click();
    const saved = sheet().getByRole('status').filter({ hasText: text('health.exported') });
    await saved.waitFor({ timeout: 30_000 });
    const path = await saved.locator('code').textContent();
    assert.ok(path.startsWith(`${suite.harness.dir}/home/Desktop/`), path);
    assert.ok(existsSync(path));
    await audit(page, 'the check-up with its export', { languages: false });
    await saved.getByRole('button', { name: text('health.reveal') }).click();
    assert.deepEqual(await called('shell.reveal'), [{ path }]);

    await suite.harness.control('refuse', { command: 'diag.export', value: { code: 'NOT_IMPLEMENTED', detail: 'DIAG_WOULD_LEAK' } });
    await sheet().getByRole('button', { name: text('health.export') }).click();
    await sheet().getByRole('alert').filter({ hasText: text('health.export_failed') }).waitFor();
    await audit(page, 'the check-up with a failed export', { languages: false });
    assert.equal(await saved.count(), 0);
  });
});
