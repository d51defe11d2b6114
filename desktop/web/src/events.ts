// What the interface does with each backend and shell event.
import { hasExit, serviceSilent } from './display';
import { setA11yClasses } from './root';
import type { Onboarding, Store } from './store';
import type { Consent, Notice, ProgressEvent, State } from './types';

export const PROGRESS_LINGER_MS = 600;
export const CONSENT_MS = 20_000;

// Onboarding as it starts at boot, or none when an exit is configured.
export function onboardingFor(state: State): Onboarding | null {
  if (hasExit(state)) return null;
  return { step: (state.claude?.entries?.length ?? 0) === 0 ? 0 : 1, path: null };
}

// A notice reports a fault: a later state that is isolated and working no
// longer holds it, nor one where the service has gone silent since, which
// leaves what it said unknown; the notice ends there.
export function holdsNotice(state: State, previous: State | null): boolean {
  if (serviceSilent(state) && !(previous && serviceSilent(previous))) return false;
  return state.light !== 'protected';
}

// Of two states the one with the higher number is the newer: an answer that
// was under way while an event brought a newer state is older than it. A
// state without a number is taken as it comes.
export function isOlder(state: State, than: State | null): boolean {
  return typeof state.seq === 'number' && typeof than?.seq === 'number' && state.seq < than.seq;
}

// The backend sends its events in order; an answer to state.get may have
// been overtaken by one while it was under way, and is then dropped.
export function onStateAnswer(store: Store, state: State): void {
  if (!isOlder(state, store.get().state)) onStateChanged(store, state);
}

export function onStateChanged(store: Store, state: State): void {
  const { state: previous, onboarding, notice, booted } = store.get();
  let next = onboarding;
  if (!previous && booted) {
    // The page drew before any state came: the first one decides
    // onboarding, as the boot does.
    next = onboardingFor(state);
  } else if (hasExit(previous) && !hasExit(state) && !onboarding) {
    next = onboardingFor(state);
  } else if (onboarding?.step === 0 && (state.claude?.entries?.length ?? 0) > 0) {
    next = { step: 1, path: null };
  }
  store.set({ state, onboarding: next, notice: notice && !holdsNotice(state, previous) ? null : notice });
}

export function onProgress(store: Store, event: ProgressEvent): void {
  store.setProgress(event);
  const consent = store.get().consent;
  if (consent && consent.kind !== 'login_wait') store.set({ consent: null });
  if (event.percent >= 100) {
    setTimeout(() => {
      // A new run of the same operation in the meantime stays.
      if (store.get().progress[event.op] === event) store.clearProgress(event.op);
    }, PROGRESS_LINGER_MS);
  }
}

export function onConsent(store: Store, consent: Consent): void {
  store.set({ consent });
  setTimeout(() => {
    if (store.get().consent === consent) store.set({ consent: null });
  }, CONSENT_MS);
}

export function onError(store: Store, notice: Notice): void {
  store.set({ notice });
}

type Listen = <T>(event: string, handler: (payload: T) => void) => unknown;

export function subscribeBackend(store: Store, listen: Listen): void {
  listen<State>('state:changed', (p) => onStateChanged(store, p));
  listen<ProgressEvent>('progress', (p) => onProgress(store, p));
  listen<Consent>('consent:required', (p) => onConsent(store, p));
  listen<Notice>('error', (p) => onError(store, p));
}

export function subscribeShell(store: Store, listen: Listen): void {
  // Only a flag of false means no tray: a missing one is passed on missing.
  listen<{ tray_available?: unknown }>('shell:close-requested', (p) =>
    store.openDialog('close_hint', typeof p?.tray_available === 'boolean' ? { tray_available: p.tray_available } : {}),
  );
  listen('shell:confirm-allow-temp', () => store.openDialog('confirm_allow', {}));
  listen<{ reduce_transparency?: unknown; reduce_motion?: unknown }>('shell:a11y', (p) => setA11yClasses(p ?? {}));
}
