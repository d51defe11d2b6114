// Saving one setting: the store takes the new value at once (the language
// too, which redraws every text), then the backend is told. Its answer is
// not read: a failed save leaves the interface showing the new value.
import { call } from './command';
import { store as pageStore, type Store, type StoreData } from './store';
import type { Lang } from './texts';
import type { Settings } from './types';

export function saveSetting<K extends keyof Settings>(key: K, value: Settings[K], store: Store = pageStore): void {
  const settings = store.get().settings;
  const next: Partial<StoreData> = {};
  if (settings) next.settings = { ...settings, [key]: value };
  if (key === 'language' && (value === 'en' || value === 'zh-CN')) next.lang = value as Lang;
  store.set(next);
  call('settings.set', { key, value }).catch(() => {});
}

// What the port field keeps of what was typed: digits only, at most five.
export function portDigits(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 5);
}

// The port the field names, or null when it is not a whole number from 1 to
// 65535.
export function parsePort(text: string): number | null {
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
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
