// Small display rules shared by several views.
import { VERSION } from './config';
import type { State, Surface } from './types';

export type Level = 'ok' | 'warn' | 'error' | 'off';

// Blocked while no daemon answers: what the firewall does is not known.
export function serviceSilent(state: State): boolean {
  return state.light === 'blocked' && state.exit?.condition === 'service_silent' && !!state.headline;
}

export function signalLevel(latencyMs: number | null | undefined): 0 | 1 | 2 | 3 | 4 {
  if (typeof latencyMs !== 'number' || Number.isNaN(latencyMs)) return 0;
  if (latencyMs < 60) return 4;
  if (latencyMs < 150) return 3;
  if (latencyMs < 400) return 2;
  return 1;
}

export function signalKey(latencyMs: number | null | undefined): string {
  return `signal.${signalLevel(latencyMs)}`;
}

const usRegion = /^(US|U|VIRVM)\d{1,2}$/i;

// The exit's name as shown: the US region names as one text key (the
// caller looks it up), any other name as it is, no name as "".
export function shownExitName(name: string | null | undefined): string {
  if (name == null) return '';
  return usRegion.test(name.trim()) ? 'exit.region.us' : name;
}

// The shown exit name as text, the one name a channel goes by wherever it
// is shown.
export function shownExitText(name: string | null | undefined, t: (key: string) => string): string {
  const shown = shownExitName(name);
  return shown === 'exit.region.us' ? t(shown) : shown;
}

const two = (n: number) => String(n).padStart(2, '0');

export function countdown(seconds: number): string {
  const whole = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

export function secondsUntil(iso: string | null | undefined, now: number = Date.now()): number {
  if (!iso) return 0;
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.round((at - now) / 1000));
}

export function clockTime(iso: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return iso;
  return `${two(at.getHours())}:${two(at.getMinutes())}`;
}

// The local clock time to the second: a check made twice in a minute shows
// that it ran again.
export function clockSeconds(at: Date): string {
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

export function bandLevel(band: string | null | undefined): Level {
  switch (band) {
    case 'high': return 'ok';
    case 'medium': return 'warn';
    case 'low': return 'error';
    default: return 'off';
  }
}

export function protectionOn(state: Pick<State, 'evidence' | 'light'>): boolean {
  return state.evidence?.rules_present === true || state.light !== 'off';
}

export function currentSurface(surfaces: Surface[] | null | undefined): Surface | null {
  if (!surfaces || surfaces.length === 0) return null;
  return surfaces.find((s) => s.selected) ?? surfaces[0];
}

// True when the state holds a configured exit.
export function hasExit(state: State | null | undefined): boolean {
  return !!state && !!state.exit && state.exit.kind !== 'none';
}

// The version the sheets show: the shell's, else the page's own.
export function shownVersion(shell: { version?: unknown } | null | undefined, fallback: string = VERSION): string {
  return typeof shell?.version === 'string' && shell.version !== '' ? shell.version : fallback;
}
