import { describe, expect, it } from 'vitest';
import { Store } from './store';
import { CommandRunner, type CommandOptions } from './useCommand';

// A runner over a backend whose answers the test hands out one by one.
function rig(options: CommandOptions = {}) {
  const store = new Store();
  const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  let shown = true;
  let redraws = 0;
  const runner = new CommandRunner<unknown>('health.run', {
    shown: () => shown,
    changed: () => (redraws += 1),
    store,
    via: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
  }, options);
  const progress = () => store.setProgress({ op: 'health.run', percent: 40, text: 'x' });
  return {
    store, runner, pending, progress,
    hide: () => (shown = false),
    redraws: () => redraws,
    hasProgress: () => 'health.run' in store.get().progress,
  };
}

describe('command runner', () => {
  const ends: Array<[string, (r: ReturnType<typeof rig>) => void, unknown, string | null]> = [
    ['an answer is handed on', (r) => r.pending[0].resolve({ ok: true }), { ok: true }, null],
    ['a refusal keeps its code', (r) => r.pending[0].reject({ code: 'KEY_EXPIRED' }), undefined, 'KEY_EXPIRED'],
    ['an answer after hiding is dropped', (r) => { r.hide(); r.pending[0].resolve({ ok: true }); }, undefined, null],
    ['a refusal after hiding keeps no code', (r) => { r.hide(); r.pending[0].reject({ code: 'X' }); }, undefined, null],
  ];
  for (const [name, end, answer, code] of ends) {
    it(name, async () => {
      const r = rig();
      const running = r.runner.run({ level: 'quick' });
      expect(r.runner.busy).toBe(true);
      r.progress();
      end(r);
      expect(await running).toEqual(answer);
      expect([r.runner.busy, r.runner.code, r.hasProgress()]).toEqual([false, code, false]);
    });
  }

  it('sends nothing while a run is under way', async () => {
    const r = rig();
    const first = r.runner.run();
    await expect(r.runner.run()).resolves.toBeUndefined();
    expect(r.pending).toHaveLength(1);
    r.pending[0].resolve(1);
    await expect(first).resolves.toBe(1);
  });

  it('with supersede, sends again and drops the earlier answer, busy until the latest ends', async () => {
    const r = rig({ supersede: true });
    const first = r.runner.run();
    const second = r.runner.run();
    r.progress();
    r.pending[0].resolve('old');
    await expect(first).resolves.toBeUndefined();
    expect([r.runner.busy, r.hasProgress()]).toEqual([true, true]);
    r.pending[1].resolve('new');
    await expect(second).resolves.toBe('new');
    expect([r.runner.busy, r.hasProgress()]).toEqual([false, false]);
  });

  it('a new run clears the last failure, and an answer can report one', async () => {
    const r = rig();
    const first = r.runner.run();
    r.pending[0].reject('TIMEOUT');
    await first;
    expect(r.runner.code).toBe('TIMEOUT');
    void r.runner.run();
    expect(r.runner.code).toBeNull();
    r.runner.fail(null);
    expect(r.runner.code).toBe('');
  });

  it('redraws nothing once hidden', async () => {
    const r = rig();
    const running = r.runner.run();
    const seen = r.redraws();
    r.hide();
    r.pending[0].resolve(1);
    await running;
    expect(r.redraws()).toBe(seen);
  });
});
