import { describe, expect, it } from 'vitest';
import {
  bandLevel, clockTime, countdown, currentSurface, protectionOn, secondsUntil, shownExitName, signalLevel,
} from './display';
import type { Surface } from './types';

describe('signal level', () => {
  const cases: Array<[number | null | undefined, number]> = [
    [undefined, 0], [null, 0], [Number.NaN, 0], [59, 4], [60, 3], [149, 3], [150, 2], [399, 2], [400, 1],
  ];
  for (const [ms, level] of cases) it(`${ms} ms`, () => expect(signalLevel(ms)).toBe(level));
});

describe('shown exit name', () => {
  const cases: Array<[string | null | undefined, string]> = [
    [' us7 ', 'exit.region.us'], ['U12', 'exit.region.us'], ['VIRVM3', 'exit.region.us'], ['virvm45', 'exit.region.us'],
    ['US123', 'US123'], ['USA', 'USA'], ['US', 'US'], ['Tokyo 1', 'Tokyo 1'], [null, ''], [undefined, ''],
  ];
  for (const [name, shown] of cases) it(JSON.stringify(name), () => expect(shownExitName(name)).toBe(shown));
});

describe('countdown', () => {
  const cases: Array<[number, string]> = [[90, '01:30'], [59.9, '00:59'], [-5, '00:00'], [3600, '60:00'], [0, '00:00']];
  for (const [s, text] of cases) it(`${s} s`, () => expect(countdown(s)).toBe(text));
});

describe('seconds until', () => {
  const now = Date.parse('2026-01-01T12:00:00Z');
  const cases: Array<[string | null | undefined, number]> = [
    [undefined, 0], [null, 0], ['', 0], ['not a time', 0], ['2026-01-01T11:59:00Z', 0],
    ['2026-01-01T12:01:30Z', 90], ['2026-01-01T12:00:00.600Z', 1],
  ];
  for (const [iso, s] of cases) it(String(iso), () => expect(secondsUntil(iso, now)).toBe(s));
});

describe('clock time', () => {
  it('keeps an unreadable time unchanged', () => expect(clockTime('soon')).toBe('soon'));
  it('shows local hours and minutes', () => {
    const at = new Date(2026, 0, 1, 7, 5);
    expect(clockTime(at.toISOString())).toBe('07:05');
  });
});

describe('band to level', () => {
  const cases: Array<[string | null, string]> = [['high', 'ok'], ['medium', 'warn'], ['low', 'error'], [null, 'off'], ['x', 'off']];
  for (const [band, level] of cases) it(String(band), () => expect(bandLevel(band)).toBe(level));
});

describe('protection counts as on', () => {
  const evidence = (rules: boolean) => ({
    rules_present: rules, broker_healthy: false, all_pids_identified: false, probe_v4_ok: false, probe_v6_ok_or_disabled: false,
  });
  const cases: Array<[boolean, string, boolean]> = [
    [false, 'off', false], [true, 'off', true], [false, 'protected', true], [false, 'allowed_temp', true],
  ];
  for (const [rules, light, on] of cases) {
    it(`rules ${rules}, light ${light}`, () =>
      expect(protectionOn({ evidence: evidence(rules), light: light as 'off' })).toBe(on));
  }
});

describe('current surface', () => {
  const surface = (id: Surface['id'], selected: boolean): Surface =>
    ({ id, label: id, score: null, band: null, available: true, selected, live: false });
  it('the selected one', () =>
    expect(currentSurface([surface('terminal', false), surface('remote', true)])?.id).toBe('remote'));
  it('else the first', () =>
    expect(currentSurface([surface('desktop', false), surface('remote', false)])?.id).toBe('desktop'));
  it('else none', () => expect(currentSurface([])).toBeNull());
});
