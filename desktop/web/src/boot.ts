// The boot: the event subscriptions first, so that nothing pushed while the
// page starts is lost; then the shell facts, the state and the settings,
// asked together. The language comes first: the page draws in it as soon as
// the settings are there, with the state if it came within a moment, else
// with the state unknown until it comes.
import { call, codeOf, type Invoke } from './command';
import { isOlder, onboardingFor, onStateAnswer, subscribeBackend, subscribeShell } from './events';
import { earlyShell, guessPlatform, rootElement, setPlatformClass } from './root';
import { listen } from './shell/events';
import { insideApp } from './shell/ipc';
import type { Store } from './store';
import type { Lang } from './texts';
import type { Settings, ShellInfo, State } from './types';

export interface BootDeps {
  invoke?: Invoke;
  subscribe?: (store: Store) => void;
  userAgent?: string;
  shellObject?: { platform?: unknown } | null;
  root?: Element | null;
  // How long the first draw waits for the state.
  stateGraceMs?: number;
}

// Long enough for a daemon that answers; a silent one is not waited for.
export const STATE_GRACE_MS = 1_000;

function subscribeAll(store: Store): void {
  subscribeBackend(store, listen);
  if (insideApp()) subscribeShell(store, listen);
}

let running: Promise<void> | null = null;
// The stores already listening: a retried boot subscribes no second time.
const subscribed = new WeakSet<Store>();

// Boots once per page; after a failed boot (bootError set) a new call runs
// it again.
export function boot(store: Store, deps: BootDeps = {}): Promise<void> {
  if (store.get().booted) return Promise.resolve();
  if (!running) running = bootOnce(store, deps).finally(() => (running = null));
  return running;
}

async function bootOnce(store: Store, deps: BootDeps): Promise<void> {
  const root = deps.root === undefined ? rootElement() : deps.root;
  store.set({ bootError: null });
  if (!subscribed.has(store)) {
    subscribed.add(store);
    (deps.subscribe ?? subscribeAll)(store);
  }
  // Sent together: none of the three depends on another's answer.
  const asked = {
    shell: call<ShellInfo>('shell.info', {}, deps.invoke),
    state: call<State>('state.get', {}, deps.invoke),
    settings: call<Settings>('settings.get', {}, deps.invoke),
  };
  // Each one handled, so that an early refusal is never an unhandled one.
  const shellAnswer = asked.shell.then((shell) => ({ shell }), () => null);
  // The state the store held when the answer came: a "state:changed" after
  // it is newer than the answer and stays.
  type StateAnswer = { state: State; held: State | null } | { error: string };
  const stateAnswer: Promise<StateAnswer> = asked.state.then(
    (state) => ({ state, held: store.get().state }),
    (e: unknown) => ({ error: codeOf(e) }),
  );
  const settingsAnswer = asked.settings.then(
    (settings) => ({ settings }),
    (e: unknown) => ({ error: codeOf(e) }),
  );
  const shell = await shellAnswer;
  if (shell) {
    setPlatformClass(shell.shell.platform, root);
    if (root) {
      if (shell.shell.reduce_transparency === true) root.classList.add('reduce-transparency');
      if (shell.shell.reduce_motion === true) root.classList.add('reduce-motion');
    }
    store.set({ shell: shell.shell, platform: shell.shell.platform });
  } else {
    // The early script already set the class by the same rule.
    const platform = guessPlatform(deps.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent), deps.shellObject ?? earlyShell());
    store.set({ shell: null, platform });
  }
  const given = await settingsAnswer;
  if ('error' in given) {
    store.set({ bootError: given.error });
    return;
  }
  const { settings } = given;
  const lang: Lang = settings.language === 'en' || settings.language === 'zh-CN' ? settings.language : 'zh-CN';
  store.set({ settings, lang });
  let grace: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (grace = setTimeout(() => resolve(null), deps.stateGraceMs ?? STATE_GRACE_MS)));
  const answer = await Promise.race([stateAnswer, late]);
  clearTimeout(grace);
  if (answer === null) {
    // Drawn now with the state unknown; the state answers later as an
    // event would, and the first one decides onboarding.
    store.set({ booted: true });
    void stateAnswer.then((a) => {
      if (!('error' in a)) onStateAnswer(store, a.state);
      else if (!store.get().state) store.set({ booted: false, bootError: a.error });
    });
    return;
  }
  if ('error' in answer) {
    store.set({ bootError: answer.error });
    return;
  }
  const now = store.get().state;
  const state = now && (now !== answer.held || isOlder(answer.state, now)) ? now : answer.state;
  // What the events brought while the boot waited (progress, a consent, a
  // notice, a dialog the shell asked for) is newer than the start and stays.
  store.set({ state, onboarding: onboardingFor(state), booted: true });
}
