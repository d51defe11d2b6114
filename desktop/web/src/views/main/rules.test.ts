import { describe, expect, it } from 'vitest';
import { stateWith } from '../../fixtures.test-util';
import type { State, Surface } from '../../types';
import { actionRow, busyFlags, headline, heroSentence, listedSurfaces, surfaceName, switchOutcome } from './rules';

const now = Date.parse('2026-06-01T10:00:00Z');
const inSeconds = (s: number) => new Date(now + s * 1000).toISOString();
const named = (over: Partial<State> = {}): State => ({ ...stateWith({ exit: 'proxy' }), exit: { ...stateWith({ exit: 'proxy' }).exit, name: 'Tokyo' }, ...over });

describe('headline', () => {
  const cases: Array<[string, Partial<State>, string]> = [
    ['paused, 90 s left', { light: 'allowed_temp', temp_allow_until: inSeconds(90) }, 'Isolation paused · 01:30'],
    ['paused, time passed', { light: 'allowed_temp', temp_allow_until: inSeconds(-30) }, 'Isolation paused · 00:00'],
    ['paused, no time', { light: 'allowed_temp', temp_allow_until: null, headline: 'ignored' }, 'Isolation paused · 00:00'],
    ['own headline', { light: 'protected', headline: 'All good' }, 'All good'],
    ['blank headline', { light: 'needs_look', headline: '  \t ' }, 'Leak'],
    ['empty headline', { light: 'off', headline: '' }, 'Not isolated'],
  ];
  for (const [name, over, text] of cases) it(name, () => expect(headline(named(over), 'en', now)).toBe(text));
});

describe('screen-reader sentence', () => {
  const cases: Array<[string, State, string]> = [
    ['paused 90 s rounds up', named({ light: 'allowed_temp', temp_allow_until: inSeconds(90), detail: 'D' }), 'Isolation paused, 2 min left. D'],
    ['paused 0 s is one minute', named({ light: 'allowed_temp', temp_allow_until: inSeconds(0), detail: 'D' }), 'Isolation paused, 1 min left. D'],
    ['paused 60 s', named({ light: 'allowed_temp', temp_allow_until: inSeconds(60), detail: '' }), 'Isolation paused, 1 min left.'],
    ['light word, never the headline', named({ light: 'protected', headline: 'Custom', detail: 'D' }), 'Isolated, channel Tokyo. D'],
    ['no exit', { ...stateWith(), light: 'blocked', detail: 'D' }, 'Blocked, no channel set. D'],
    ['no service answering claims no block',
      named({ light: 'blocked', headline: 'Service not answering', detail: 'D', exit: { ...named().exit, condition: 'service_silent' } }),
      'Service not answering, channel Tokyo. D'],
    ['exit without a name', named({ exit: { ...named().exit, name: null }, detail: 'D' }), 'Not isolated, no channel set. D'],
  ];
  for (const [name, state, text] of cases) it(name, () => expect(heroSentence(state, 'en', now)).toBe(text));

  it('joins with the Chinese full stop in Chinese', () => {
    expect(heroSentence(named({ light: 'protected', detail: 'D' }), 'zh-CN', now)).toMatch(/。D$/);
  });
});

describe('action row', () => {
  const action = (id: string) => ({ id, label: id });
  const kinds = (state: State) => actionRow(state).map((i) => i.kind);
  const unfenced = [{ pid: 1, name: 'claude', since: '' }];
  const cases: Array<[string, State, string[]]> = [
    ['an action', named({ light: 'blocked', action: action('reconnect') }), ['action']],
    ['relaunch with unfenced', named({ action: action('relaunch_claude'), unfenced }), ['action', 'see_which']],
    ['relaunch without unfenced', named({ action: action('relaunch_claude') }), ['action']],
    ['resume clean', named({ action: action('resume_clean') }), ['action', 'rollback']],
    ['paused, no action', named({ light: 'allowed_temp' }), ['resume']],
    ['paused with an action', named({ light: 'allowed_temp', action: action('view') }), ['action']],
    ['no exit', { ...stateWith(), light: 'protected' }, ['exit_add']],
    ['exit without a name', named({ light: 'off', exit: { ...named().exit, name: null } }), ['exit_add']],
    ['off with an exit', named({ light: 'off' }), ['start']],
    ['protected with an exit', named({ light: 'protected' }), []],
  ];
  for (const [name, state, expected] of cases) it(name, () => expect(kinds(state)).toEqual(expected));
});

describe('busy flags', () => {
  it('come from the pending operation or a progress entry', () => {
    const state = { ...stateWith(), pending: { op: 'health.run', text: '', percent: 10 } };
    const progress = { 'clean.run': { op: 'clean.run', percent: 100, text: '' } };
    expect(busyFlags(state, progress)).toEqual({ protecting: false, cleaning: true, checking: true, importing: false });
    expect(busyFlags(null, {})).toEqual({ protecting: false, cleaning: false, checking: false, importing: false });
  });
});

describe('surface row', () => {
  const surface = (over: Partial<Surface>): Surface => ({
    id: 'terminal', label: '', score: 70, band: 'medium', available: true, selected: false, live: true, ...over,
  });

  it('lists surfaces available or with a score', () => {
    const all = [
      surface({ id: 'terminal', score: null, available: false }),
      surface({ id: 'remote', score: 40, available: false }),
      surface({ id: 'desktop', score: null, available: true }),
    ];
    expect(listedSurfaces(all).map((s) => s.id)).toEqual(['remote', 'desktop']);
    expect(listedSurfaces([all[0]])).toEqual([]);
  });

  const names: Array<[string, Surface, string]> = [
    ['stars in half steps', surface({ score: 70 }), 'Terminal: 3.5 stars, Partly isolated'],
    ['projected', surface({ id: 'remote', score: 100, band: 'high', live: false }), 'Remote: 5 stars, Well isolated, projected'],
    ['missing band counts as low', surface({ score: 10, band: null }), 'Terminal: 0.5 stars, Poorly isolated'],
    ['no score', surface({ id: 'desktop', score: null }), 'Desktop app，Not available'],
    ['not available', surface({ available: false }), 'Terminal，Not available'],
  ];
  for (const [name, s, text] of names) it(name, () => expect(surfaceName(s, 'en')).toBe(text));
});

describe('protection switch', () => {
  const rules = { ...stateWith().evidence, rules_present: true };
  const cases: Array<[string, State, boolean, string]> = [
    ['while protecting, even when on', named({ light: 'protected' }), true, 'busy'],
    ['off without an exit', stateWith(), false, 'no_exit'],
    ['off with an exit', named({ light: 'off' }), false, 'protect_on'],
    ['light on', named({ light: 'needs_look' }), false, 'confirm_off'],
    ['light off but rules in place', named({ light: 'off', evidence: rules }), false, 'confirm_off'],
    ['rules in place without an exit', { ...stateWith(), evidence: rules }, false, 'confirm_off'],
  ];
  for (const [name, state, protecting, outcome] of cases) it(name, () => expect(switchOutcome(state, protecting)).toBe(outcome));
});
