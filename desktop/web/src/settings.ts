// Saving one setting: the store takes the new value at once (the language
// too, which redraws every text), then the backend is told. A failed save
// leaves the interface showing the new value. Where the settings the daemon
// puts in effect stand comes with the state, from the backend's last
// hand-over to the daemon: never from the field's own memory.
import { call, normalise } from './command';
import { errorKey } from './errors';
import { store as pageStore, type Store, type StoreData } from './store';
import type { Lang } from './texts';
import type { Settings, SettingsEffect } from './types';

// A save the backend refused, with the refusal's code and detail.
export interface SaveRefused {
  refused: { code: string; detail?: string };
}

// Answers the backend's answer, or what refused it.
export function saveSetting<K extends keyof Settings>(key: K, value: Settings[K], store: Store = pageStore): Promise<unknown> {
  const settings = store.get().settings;
  const next: Partial<StoreData> = {};
  if (settings) next.settings = { ...settings, [key]: value };
  if (key === 'language' && (value === 'en' || value === 'zh-CN')) next.lang = value as Lang;
  store.set(next);
  return call('settings.set', { key, value }).catch((refusal: unknown): SaveRefused => {
    const { code, detail } = normalise(refusal);
    return { refused: detail === undefined ? { code } : { code, detail } };
  });
}

// The line under a setting the daemon puts in effect: in effect, in effect
// once isolation is on, once the background service answers again, saved
// but refused by the service (with the reason's text key), or not saved at
// all.
export type AppliedNote =
  | { key: 'settings.applied' | 'settings.applies_on_install' | 'settings.applies_when_answering' }
  | { key: 'settings.not_applied' | 'settings.refused'; reason: string };

// Where a setting saved in this run stands; nothing for one not saved.
export function effectNote(effect: SettingsEffect | null | undefined): AppliedNote | null {
  if (!effect) return null;
  switch (effect.standing) {
    case 'in_effect': return { key: 'settings.applied' };
    case 'when_on': return { key: 'settings.applies_on_install' };
    case 'waiting': return { key: 'settings.applies_when_answering' };
    default: return { key: 'settings.not_applied', reason: errorKey(effect.error_code, undefined, effect.detail) };
  }
}

// The line for a save the backend refused (nothing saved); nothing when the
// answer is not a refusal.
export function refusalNote(answer: unknown): AppliedNote | null {
  const refused = (answer as Partial<SaveRefused> | null | undefined)?.refused;
  return refused ? { key: 'settings.refused', reason: errorKey(refused.code, undefined, refused.detail) } : null;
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
