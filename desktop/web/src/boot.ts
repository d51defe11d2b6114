// The boot: the event subscriptions first, so that nothing pushed while the
// page starts is lost; then the shell facts, the state and the settings,
// asked together.
import { call, codeOf, type Invoke } from './command';
import { onboardingFor, subscribeBackend, subscribeShell } from './events';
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
}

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
  const stateAnswer = asked.state.then((state) => ({ state, held: store.get().state }));
  const rest = Promise.all([stateAnswer, asked.settings]).then(
    ([answer, settings]) => ({ ...answer, settings }),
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
  const answers = await rest;
  if ('error' in answers) {
    store.set({ bootError: answers.error });
    return;
  }
  const { settings } = answers;
  const now = store.get().state;
  const state = now !== answers.held && now ? now : answers.state;
  const lang: Lang = settings.language === 'en' || settings.language === 'zh-CN' ? settings.language : 'zh-CN';
  // What the events brought while the boot waited (progress, a consent, a
  // notice, a dialog the shell asked for) is newer than the start and stays.
  store.set({ state, settings, lang, onboarding: onboardingFor(state), booted: true });
}
