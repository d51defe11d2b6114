// The one store of the page: what the interface knows, with the few
// operations the views use. Views subscribe and redraw on change.
import type { Lang } from './texts';
import type { Consent, Notice, Platform, ProgressEvent, Settings, ShellInfo, State } from './types';

export type SheetId =
  | 'health' | 'clean' | 'exit' | 'login' | 'settings' | 'about' | 'surface' | 'uninstall' | 'tree' | 'unfenced';
export type DialogId = 'confirm_off' | 'confirm_allow' | 'confirm_relaunch' | 'close_hint';
export type OnboardingPath = 'detected' | 'file' | 'proxy';

export interface Layer<Id> {
  id: Id;
  props: Record<string, unknown>;
}

export interface Onboarding {
  step: 0 | 1 | 2 | 3;
  path: OnboardingPath | null;
}

export interface StoreData {
  booted: boolean;
  shell: ShellInfo | null;
  platform: Platform;
  state: State | null;
  settings: Settings | null;
  lang: Lang;
  progress: Record<string, ProgressEvent>;
  consent: Consent | null;
  notice: Notice | null;
  sheet: Layer<SheetId> | null;
  dialog: Layer<DialogId> | null;
  onboarding: Onboarding | null;
  // Why the last boot stopped (its error code), shown with a retry.
  bootError: string | null;
}

export function initialData(): StoreData {
  return {
    booted: false,
    shell: null,
    platform: 'macos',
    state: null,
    settings: null,
    lang: 'zh-CN',
    progress: {},
    consent: null,
    notice: null,
    sheet: null,
    dialog: null,
    onboarding: null,
    bootError: null,
  };
}

type Listener = (data: StoreData, previous: StoreData) => void;

export class Store {
  private data: StoreData;
  private readonly listeners = new Set<Listener>();

  constructor(data: StoreData = initialData()) {
    this.data = data;
  }

  get(): StoreData {
    return this.data;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(partial: Partial<StoreData>): void {
    const previous = this.data;
    this.data = { ...previous, ...partial };
    for (const listener of [...this.listeners]) listener(this.data, previous);
  }

  openSheet(id: SheetId, props: Record<string, unknown> = {}): void {
    this.set({ sheet: { id, props } });
  }

  closeSheet(): void {
    this.set({ sheet: null });
  }

  openDialog(id: DialogId, props: Record<string, unknown> = {}): void {
    this.set({ dialog: { id, props } });
  }

  closeDialog(): void {
    this.set({ dialog: null });
  }

  setProgress(event: ProgressEvent): void {
    this.set({ progress: { ...this.data.progress, [event.op]: event } });
  }

  clearProgress(op: string): void {
    if (!(op in this.data.progress)) return;
    const progress = { ...this.data.progress };
    delete progress[op];
    this.set({ progress });
  }
}

// The page's store.
export const store = new Store();
