// Saving one setting: the store takes the new value at once (the language
// too, which redraws every text), then the backend is told. A failed save
// leaves the interface showing the new value; the settings the daemon puts in
// effect read the answer to say whether they are.
import { call } from './command';
import { errorKey } from './errors';
import { store as pageStore, type Store, type StoreData } from './store';
import type { Lang } from './texts';
import type { Settings } from './types';

// Answers the backend's answer (undefined when the call was refused).
export function saveSetting<K extends keyof Settings>(key: K, value: Settings[K], store: Store = pageStore): Promise<unknown> {
  const settings = store.get().settings;
  const next: Partial<StoreData> = {};
  if (settings) next.settings = { ...settings, [key]: value };
  if (key === 'language' && (value === 'en' || value === 'zh-CN')) next.lang = value as Lang;
  store.set(next);
  return call('settings.set', { key, value }).catch(() => undefined);
}

// What the page says after a setting the daemon puts in effect was saved:
// in effect, in effect once isolation is set up, or saved but not in effect
// (with the reason's text key).
export type AppliedNote = { key: 'settings.applied' } | { key: 'settings.applies_on_install' } | { key: 'settings.not_applied'; reason: string };

export function appliedNote(answer: unknown): AppliedNote {
  const a = (answer ?? {}) as { ok?: boolean; applied?: boolean; error_code?: string | null };
  if (a.ok === true && a.applied === true) return { key: 'settings.applied' };
  if (a.ok === true) return { key: 'settings.applies_on_install' };
  return { key: 'settings.not_applied', reason: errorKey(a.error_code) };
}

// What the port field keeps of what was typed: digits only, at most five.
export function portDigits(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 5);
}

// The lowest port the isolation rules can let through.
export const kLowestPort = 1024;

// The port the field names, or null when it is not a whole number from 1024
// to 65535 (the rules hold no lower port).
export function parsePort(text: string): number | null {
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= kLowestPort && port <= 65535 ? port : null;
}

// The list with the port added once, sorted ascending; null when it was
// already listed.
export function withPort(ports: number[], port: number): number[] | null {
  if (ports.includes(port)) return null;
  return [...ports, port].sort((a, b) => a - b);
}

// An own API address: "https://" and then a character that is neither white
// space nor "/". Answers the trimmed address, or null.
export function apiAddress(typed: string): string | null {
  const address = typed.trim();
  return /^https:\/\/[^\s/]/.test(address) ? address : null;
}
