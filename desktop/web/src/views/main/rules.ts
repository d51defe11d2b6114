// What the main view shows for a state: the busy flags, the hero's headline,
// its screen-reader sentence and action row, and the surface row's tiles.
import { countdown, protectionOn, secondsUntil, serviceSilent } from '../../display';
import { starHalves } from '../../components/indicators';
import { lookup, type Lang } from '../../texts';
import type { Action, ProgressEvent, State, Surface } from '../../types';

// The long operations the view waits on.
export type BusyOp = 'protect.on' | 'clean.run' | 'health.run' | 'exit.import_key';

export function isBusy(state: State | null, progress: Record<string, ProgressEvent>, op: BusyOp): boolean {
  return state?.pending?.op === op || Object.prototype.hasOwnProperty.call(progress, op);
}

export interface BusyFlags {
  protecting: boolean;
  cleaning: boolean;
  checking: boolean;
  importing: boolean;
}

export function busyFlags(state: State | null, progress: Record<string, ProgressEvent>): BusyFlags {
  return {
    protecting: isBusy(state, progress, 'protect.on'),
    cleaning: isBusy(state, progress, 'clean.run'),
    checking: isBusy(state, progress, 'health.run'),
    importing: isBusy(state, progress, 'exit.import_key'),
  };
}

// An exit the hero can name: set and with a name.
export function namedExit(state: State): boolean {
  return !!state.exit && state.exit.kind !== 'none' && !!state.exit.name;
}

export { serviceSilent };

export function headline(state: State, lang: Lang, now: number): string {
  if (state.light === 'allowed_temp') {
    return lookup(lang, 'light.allowed_temp', { time: countdown(secondsUntil(state.temp_allow_until, now)) });
  }
  if (state.headline && state.headline.trim() !== '') return state.headline;
  return lookup(lang, `light.${state.light}`);
}

// The one sentence screen readers get for the status block; it never uses
// the state's own headline, so the light's word is always what is heard.
// Its parts are joined by the language's own full stop.
export function heroSentence(state: State, lang: Lang, now: number): string {
  const detail = state.detail ?? '';
  const sentence = (lead: string) => lookup(lang, 'hero.aria_sentence', { lead, detail }).trimEnd();
  if (state.light === 'allowed_temp') {
    const min = Math.max(1, Math.ceil(secondsUntil(state.temp_allow_until, now) / 60));
    return sentence(lookup(lang, 'hero.allow_left', { min }));
  }
  // With no service answering, the state is unknown: its headline says so,
  // where the light's word would claim a block nobody checked.
  const word = serviceSilent(state) ? state.headline : lookup(lang, `light.${state.light}`);
  return sentence(namedExit(state)
    ? lookup(lang, 'hero.aria', { word, name: state.exit.name })
    : lookup(lang, 'hero.aria_noexit', { word }));
}

export type RowItem =
  | { kind: 'action'; action: Action }
  | { kind: 'see_which' }
  | { kind: 'rollback' }
  | { kind: 'resume' }
  | { kind: 'exit_add' }
  | { kind: 'start' };

// The hero's action row in its order; empty when the row is not shown.
export function actionRow(state: State): RowItem[] {
  const { action, light } = state;
  const named = namedExit(state);
  const items: RowItem[] = [];
  if (action) {
    items.push({ kind: 'action', action });
    if (action.id === 'relaunch_claude' && (state.unfenced?.length ?? 0) > 0) items.push({ kind: 'see_which' });
    if (action.id === 'resume_clean') items.push({ kind: 'rollback' });
    return items;
  }
  if (light === 'allowed_temp') items.push({ kind: 'resume' });
  else if (!named) items.push({ kind: 'exit_add' });
  else if (light === 'off') items.push({ kind: 'start' });
  return items;
}

// Surfaces the row lists: those available or with a score.
export function listedSurfaces(surfaces: Surface[] | null | undefined): Surface[] {
  return (surfaces ?? []).filter((s) => s.available !== false || s.score != null);
}

export function surfaceUnavailable(s: Surface): boolean {
  return s.score == null || s.available === false;
}

export function surfaceName(s: Surface, lang: Lang): string {
  const label = lookup(lang, `surface.${s.id}`);
  if (surfaceUnavailable(s)) return `${label}，${lookup(lang, 'surface.unavailable')}`;
  const key = s.live === false ? 'surface.aria_stars_projected' : 'surface.aria_stars';
  return lookup(lang, key, {
    label,
    stars: starHalves(s.score ?? 0) / 2,
    band: lookup(lang, `surface.band.${s.band ?? 'low'}`),
  });
}

// Scores are projected when a listed surface with a score is not live.
export function anyProjected(surfaces: Surface[]): boolean {
  return surfaces.some((s) => s.score != null && s.live === false);
}

export type SwitchOutcome = 'busy' | 'no_exit' | 'confirm_off' | 'protect_on';

// What pressing the protection switch does.
export function switchOutcome(state: State, protecting: boolean): SwitchOutcome {
  if (protecting) return 'busy';
  const on = protectionOn(state);
  if (!on && state.exit?.kind === 'none') return 'no_exit';
  return on ? 'confirm_off' : 'protect_on';
}
