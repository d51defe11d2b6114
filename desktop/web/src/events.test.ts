import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onConsent, onProgress, onStateAnswer, onStateChanged, subscribeShell } from './events';
import { stateWith } from './fixtures.test-util';
import { Store, initialData } from './store';
import type { State } from './types';

describe('state:changed', () => {
  const cases: Array<[string, Parameters<typeof stateWith>[0], object | null, Parameters<typeof stateWith>[0], object | null]> = [
    ['exit dropped from the main view: onboarding step 0', { exit: 'key' }, null, { exit: 'none' }, { step: 0, path: null }],
    ['exit dropped, entries present: step 1', { exit: 'proxy', entries: 1 }, null, { exit: 'none', entries: 2 }, { step: 1, path: null }],
    ['exit kept: main view stays', { exit: 'key' }, null, { exit: 'key' }, null],
    ['no exit before: nothing starts', { exit: 'none' }, null, { exit: 'none' }, null],
    ['step 0 and entries appear: step 1', {}, { step: 0, path: null }, { entries: 1 }, { step: 1, path: null }],
    ['step 2 stays where it is', {}, { step: 2, path: 'file' }, { entries: 1 }, { step: 2, path: 'file' }],
    ['exit dropped while onboarding shows: unchanged', { exit: 'key' }, { step: 3, path: 'proxy' }, { exit: 'none' }, { step: 3, path: 'proxy' }],
  ];
  for (const [name, before, onboarding, after, want] of cases) {
    it(name, () => {
      const store = new Store({ ...initialData(), state: stateWith(before), onboarding: onboarding as never });
      const next = stateWith(after);
      onStateChanged(store, next);
      expect(store.get().state).toBe(next);
      expect(store.get().onboarding).toEqual(want);
    });
  }
});

describe('a state answered after the events went on', () => {
  const numbered = (seq: number | undefined, headline: string): State => ({ ...stateWith({ exit: 'key' }), seq, headline });
  // The state shown, the answer that arrives, and what is shown then.
  const cases: Array<[string, State, State, string]> = [
    ['older than the shown one: dropped', numbered(7, 'off'), numbered(5, 'on'), 'off'],
    ['newer: taken', numbered(5, 'on'), numbered(7, 'off'), 'off'],
    ['as new: taken', numbered(5, 'on'), numbered(5, 'again'), 'again'],
    ['without a number: taken', numbered(7, 'off'), numbered(undefined, 'plain'), 'plain'],
  ];
  for (const [name, shown, answer, want] of cases) {
    it(name, () => {
      const store = new Store({ ...initialData(), booted: true, state: shown });
      onStateAnswer(store, answer);
      expect(store.get().state?.headline).toBe(want);
    });
  }

  it('an event is taken as it comes: the backend sends them in order', () => {
    const store = new Store({ ...initialData(), booted: true, state: numbered(7, 'off') });
    onStateChanged(store, numbered(5, 'pushed'));
    expect(store.get().state?.headline).toBe('pushed');
  });

  it('the first state of a page drawn without one decides onboarding, as the boot does', () => {
    const store = new Store({ ...initialData(), booted: true });
    onStateChanged(store, stateWith({ entries: 1 }));
    expect(store.get().onboarding).toEqual({ step: 1, path: null });
    const kept = new Store({ ...initialData(), booted: true });
    onStateChanged(kept, stateWith({ exit: 'key' }));
    expect(kept.get().onboarding).toBeNull();
  });
});

describe('a notice and the states after it', () => {
  const notice = { code: 'PROXY_UNREACHABLE', headline: 'Blocked', detail: "Can't reach the channel", action: null };
  // No daemon answers: what it said before is unknown.
  const silent = (): State => {
    const s = stateWith({ exit: 'proxy' });
    return { ...s, light: 'blocked', headline: 'Service not answering', exit: { ...s.exit, condition: 'service_silent' } };
  };
  const stateOf = (light: State['light'] | 'silent'): State => (light === 'silent' ? silent() : { ...stateWith(), light });
  // The states before the notice and after it (their lights, or a silent
  // service), and whether it is still there.
  const cases: Array<[string, State['light'] | 'silent', Array<State['light'] | 'silent'>, boolean]> = [
    ['the channel is down: kept', 'protected', ['blocked'], true],
    ['down, then isolated again: gone', 'protected', ['blocked', 'protected'], false],
    ['turned off: kept', 'protected', ['blocked', 'off'], true],
    ['a look needed, a pause: kept', 'protected', ['needs_look', 'allowed_temp'], true],
    ['isolated at once: gone', 'protected', ['protected'], false],
    ['the service gone silent since: gone', 'protected', ['blocked', 'silent'], false],
    ['raised while the service is silent: kept while it stays so', 'silent', ['silent', 'silent'], true],
    ['raised while silent, the daemon back and blocked: kept', 'silent', ['blocked'], true],
  ];
  for (const [name, before, after, kept] of cases) {
    it(name, () => {
      const store = new Store({ ...initialData(), state: stateOf(before) });
      store.set({ notice });
      for (const light of after) onStateChanged(store, stateOf(light));
      expect(store.get().notice).toBe(kept ? notice : null);
    });
  }
});

describe('timed entries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps a finished progress for 600 ms', () => {
    const store = new Store();
    onProgress(store, { op: 'clean.run', percent: 100, text: 'done' });
    vi.advanceTimersByTime(599);
    expect(store.get().progress['clean.run']).toBeDefined();
    vi.advanceTimersByTime(1);
    expect(store.get().progress['clean.run']).toBeUndefined();
  });

  it('keeps a new run of the operation that started within the 600 ms', () => {
    const store = new Store();
    onProgress(store, { op: 'clean.run', percent: 100, text: 'done' });
    onProgress(store, { op: 'clean.run', percent: 5, text: 'again' });
    vi.advanceTimersByTime(600);
    expect(store.get().progress['clean.run']?.percent).toBe(5);
  });

  it('keeps progress below 100', () => {
    const store = new Store();
    onProgress(store, { op: 'health.run', percent: 40, text: 'x' });
    vi.advanceTimersByTime(60_000);
    expect(store.get().progress['health.run']?.percent).toBe(40);
  });

  const consentCases: Array<[string, number, boolean]> = [
    ['system_password', 10_000, false],
    ['login_wait', 10_000, true],
  ];
  for (const [kind, after, kept] of consentCases) {
    it(`a ${kind} toast and a later progress`, () => {
      const store = new Store();
      onConsent(store, { kind, text: 't' });
      vi.advanceTimersByTime(after);
      onProgress(store, { op: 'protect.on', percent: 10, text: 'x' });
      expect(store.get().consent !== null).toBe(kept);
    });
  }

  it('removes a toast after 20 s', () => {
    const store = new Store();
    onConsent(store, { kind: 'login_wait', text: 't' });
    vi.advanceTimersByTime(19_999);
    expect(store.get().consent).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(store.get().consent).toBeNull();
  });

  it('keeps a newer toast past the first one’s 20 s', () => {
    const store = new Store();
    onConsent(store, { kind: 'system_password', text: 'first' });
    vi.advanceTimersByTime(15_000);
    onConsent(store, { kind: 'login_wait', text: 'second' });
    vi.advanceTimersByTime(5_000);
    expect(store.get().consent?.text).toBe('second');
    vi.advanceTimersByTime(15_000);
    expect(store.get().consent).toBeNull();
  });
});

describe('shell events', () => {
  it('open their dialogs', () => {
    const handlers = new Map<string, (p: unknown) => void>();
    const store = new Store();
    subscribeShell(store, (event, fn) => handlers.set(event, fn as (p: unknown) => void));
    handlers.get('shell:close-requested')!({ tray_available: true });
    expect(store.get().dialog).toEqual({ id: 'close_hint', props: { tray_available: true } });
    // A missing flag stays missing, which the dialog reads as a tray.
    handlers.get('shell:close-requested')!({});
    expect(store.get().dialog).toEqual({ id: 'close_hint', props: {} });
    handlers.get('shell:close-requested')!({ tray_available: false });
    expect(store.get().dialog).toEqual({ id: 'close_hint', props: { tray_available: false } });
    handlers.get('shell:confirm-allow-temp')!({});
    expect(store.get().dialog).toEqual({ id: 'confirm_allow', props: {} });
  });
});
