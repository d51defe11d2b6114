import { describe, expect, it, vi } from 'vitest';
import { boot } from './boot';
import { stateWith } from './fixtures.test-util';
import { Store, initialData } from './store';

class FakeRoot {
  readonly classes = new Set<string>();
  classList = {
    add: (c: string) => this.classes.add(c),
    toggle: (c: string, on: boolean) => (on ? this.classes.add(c) : this.classes.delete(c)),
  };
}

const settings = (language: string) => ({
  language, autostart: false, allow_local_ports: [], custom_api_base: null, enhanced_protection: false,
  tray_color_icons: true, preferred_surface: 'terminal',
});

function backend(answers: Record<string, unknown>, refuse: string[] = []) {
  const calls: string[] = [];
  const invoke = vi.fn(async (name: string) => {
    calls.push(name);
    if (refuse.includes(name)) throw { code: 'TASK_FAILED' };
    return answers[name];
  });
  return { calls, invoke };
}

describe('boot', () => {
  it('asks the shell, the state and the settings together and stores them', async () => {
    const { calls, invoke } = backend({
      'shell.info': { platform: 'windows', reduce_transparency: true, reduce_motion: false, tray_available: true, version: '1' },
      'state.get': stateWith({ entries: 1 }),
      'settings.get': settings('en'),
    });
    const root = new FakeRoot();
    root.classes.add('platform-linux');
    const store = new Store({ ...initialData(), notice: { code: 'X', headline: '', detail: '', action: null } });
    // Listening before the first call goes out.
    const subscribe = vi.fn(() => expect(calls).toEqual([]));
    await boot(store, { invoke, subscribe, root: root as unknown as Element });
    expect(calls).toEqual(['shell.info', 'state.get', 'settings.get']);
    const d = store.get();
    expect([d.booted, d.platform, d.lang, d.onboarding]).toEqual([true, 'windows', 'en', { step: 1, path: null }]);
    expect(d.notice?.code).toBe('X');
    expect([...root.classes].sort()).toEqual(['platform-windows', 'reduce-transparency']);
    expect(subscribe).toHaveBeenCalledOnce();
  });

  const langCases: Array<[string, string]> = [['en', 'en'], ['zh-CN', 'zh-CN'], ['fr', 'zh-CN'], ['', 'zh-CN']];
  for (const [stored, lang] of langCases) {
    it(`language "${stored}" → ${lang}`, async () => {
      const { invoke } = backend({ 'shell.info': {}, 'state.get': stateWith({ exit: 'key' }), 'settings.get': settings(stored) });
      const store = new Store();
      await boot(store, { invoke, subscribe: () => {}, root: null });
      expect(store.get().lang).toBe(lang);
      expect(store.get().onboarding).toBeNull();
    });
  }

  it('guesses the platform without the shell and goes on', async () => {
    const { invoke } = backend({ 'state.get': stateWith(), 'settings.get': settings('en') }, ['shell.info']);
    const store = new Store();
    const root = new FakeRoot();
    await boot(store, { invoke, subscribe: () => {}, root: root as unknown as Element, userAgent: 'X11; Linux x86_64' });
    expect([store.get().shell, store.get().platform, store.get().booted]).toEqual([null, 'linux', true]);
    // The early script set the class already.
    expect([...root.classes]).toEqual([]);
  });

  it('takes the start-up object\'s platform before the user agent', async () => {
    const { invoke } = backend({ 'state.get': stateWith(), 'settings.get': settings('en') }, ['shell.info']);
    const store = new Store();
    await boot(store, { invoke, subscribe: () => {}, root: null, userAgent: 'Windows NT', shellObject: { platform: 'macos' } });
    expect(store.get().platform).toBe('macos');
  });

  it('stops at a refused state with its code, and a retry boots', async () => {
    const answers = { 'shell.info': {}, 'state.get': stateWith(), 'settings.get': settings('en') };
    const first = backend(answers, ['state.get']);
    const store = new Store();
    const subscribe = vi.fn();
    await boot(store, { invoke: first.invoke, subscribe, root: null });
    expect([store.get().booted, store.get().bootError]).toEqual([false, 'TASK_FAILED']);
    expect(first.calls).toEqual(['shell.info', 'state.get', 'settings.get']);
    expect(subscribe).toHaveBeenCalledOnce();
    await boot(store, { invoke: backend(answers).invoke, subscribe, root: null });
    expect([store.get().booted, store.get().bootError]).toEqual([true, null]);
    // A booted page does not boot again.
    const again = backend(answers);
    await boot(store, { invoke: again.invoke, subscribe, root: null });
    expect(again.calls).toEqual([]);
    expect(subscribe).toHaveBeenCalledOnce();
  });

  // Answers held until released, so that events can come in between.
  function heldBackend(answers: Record<string, unknown>) {
    const sent: string[] = [];
    const pending = new Map<string, () => void>();
    const invoke = (name: string) => {
      sent.push(name);
      return new Promise<unknown>((resolve) => pending.set(name, () => resolve(answers[name])));
    };
    const release = async (name: string) => {
      pending.get(name)?.();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { sent, invoke, release };
  }

  const answers = { 'shell.info': {}, 'state.get': stateWith(), 'settings.get': settings('en') };
  const pushed = { ...stateWith({ exit: 'key' }), headline: 'pushed' };
  // order: the answers released, with "event" where the pushed state comes.
  const orders: Array<[string, string[], string]> = [
    ['before every answer', ['event', 'shell.info', 'state.get', 'settings.get'], ''],
    ['between the state and the settings', ['state.get', 'event', 'shell.info', 'settings.get'], 'pushed'],
    ['after the shell facts, before the state', ['shell.info', 'event', 'state.get', 'settings.get'], ''],
  ];
  for (const [when, order, headline] of orders) {
    it(`keeps the newer of the answered state and one pushed ${when}`, async () => {
      const b = heldBackend(answers);
      const store = new Store();
      const done = boot(store, { invoke: b.invoke, subscribe: () => {}, root: null });
      expect(b.sent).toEqual(['shell.info', 'state.get', 'settings.get']);
      for (const step of order) {
        if (step === 'event') store.set({ state: pushed });
        else await b.release(step);
      }
      await done;
      expect([store.get().booted, store.get().state?.headline]).toEqual([true, headline]);
    });
  }

  // A state that does not come at once (a stopped daemon holds it for
  // seconds): the page draws without it, in the settings' language, and
  // takes it when it comes, onboarding decided by it then.
  it('draws at once in the settings\' language while the state is under way', async () => {
    const b = heldBackend({ ...answers, 'state.get': stateWith({ entries: 1 }) });
    const store = new Store();
    const done = boot(store, { invoke: b.invoke, subscribe: () => {}, root: null, stateGraceMs: 1 });
    await b.release('shell.info');
    await b.release('settings.get');
    await done;
    expect([store.get().booted, store.get().lang, store.get().state, store.get().onboarding]).toEqual([true, 'en', null, null]);
    await b.release('state.get');
    expect(store.get().state?.claude.entries.length).toBe(1);
    expect(store.get().onboarding).toEqual({ step: 1, path: null });
  });

  it('says a failure in the settings\' language, the state refused after the page drew', async () => {
    const store = new Store();
    let refuse: (e: unknown) => void = () => {};
    const invoke = (name: string) =>
      name === 'state.get' ? new Promise<unknown>((_, reject) => (refuse = reject)) : Promise.resolve(name === 'settings.get' ? settings('en') : {});
    await boot(store, { invoke, subscribe: () => {}, root: null, stateGraceMs: 1 });
    expect(store.get().booted).toBe(true);
    refuse({ code: 'TIMEOUT' });
    await new Promise((r) => setTimeout(r, 0));
    expect([store.get().booted, store.get().bootError, store.get().lang]).toEqual([false, 'TIMEOUT', 'en']);
  });

  it('keeps the progress, consent and dialog the events brought while it waited', async () => {
    const b = heldBackend(answers);
    const store = new Store();
    const done = boot(store, { invoke: b.invoke, subscribe: () => {}, root: null });
    store.setProgress({ op: 'protect.on', percent: 10, text: '' });
    store.set({ consent: { kind: 'install', text: 't' } });
    store.openDialog('close_hint');
    for (const name of ['shell.info', 'state.get', 'settings.get']) await b.release(name);
    await done;
    const d = store.get();
    expect([d.booted, Object.keys(d.progress), d.consent?.kind, d.dialog?.id]).toEqual([true, ['protect.on'], 'install', 'close_hint']);
  });
});
