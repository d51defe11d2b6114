// The boot: shell facts, the state, the settings, then the events.
import { call, codeOf, type Invoke } from './command';
import { onboardingFor, subscribeBackend, subscribeShell } from './events';
import { earlyShell, guessPlatform, rootElement, setPlatformClass } from './root';
import { loadEvents } from './shell';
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

async function subscribeAll(store: Store): Promise<void> {
  const { listen } = await loadEvents();
  subscribeBackend(store, listen);
  if (insideApp()) subscribeShell(store, listen);
}

let running: Promise<void> | null = null;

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
  try {
    const shell = await call<ShellInfo>('shell.info', {}, deps.invoke);
    const platform = shell.platform;
    setPlatformClass(platform, root);
    if (root) {
      if (shell.reduce_transparency === true) root.classList.add('reduce-transparency');
      if (shell.reduce_motion === true) root.classList.add('reduce-motion');
    }
    store.set({ shell, platform });
  } catch {
    // The early script already set the class by the same rule.
    const platform = guessPlatform(deps.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent), deps.shellObject ?? earlyShell());
    store.set({ shell: null, platform });
  }
  let state: State;
  let settings: Settings;
  try {
    state = await call<State>('state.get', {}, deps.invoke);
    settings = await call<Settings>('settings.get', {}, deps.invoke);
  } catch (e) {
    store.set({ bootError: codeOf(e) });
    return;
  }
  const lang: Lang = settings.language === 'en' || settings.language === 'zh-CN' ? settings.language : 'zh-CN';
  store.set({
    state,
    settings,
    lang,
    onboarding: onboardingFor(state),
    sheet: null,
    dialog: null,
    progress: {},
    consent: null,
  });
  void (deps.subscribe ?? subscribeAll)(store);
  store.set({ booted: true });
}
