import { describe, expect, it } from 'vitest';
import type { State } from '../../types';
import { afterChannel, afterIsolation, channelKind } from './flow';

const state = (rules: boolean, loggedIn: boolean, exit: 'key' | 'proxy' | 'none' = 'none') =>
  ({ evidence: { rules_present: rules }, claude: { logged_in: loggedIn, entries: [] }, exit: { kind: exit } }) as unknown as State;

describe('onboarding flow', () => {
  it.each([
    ['no rules: isolation next', state(false, true), { step: 2, path: 'file' }],
    ['rules, signed out: sign-in next', state(true, false), { step: 3, path: 'file' }],
    ['rules, signed in: finished', state(true, true), null],
    ['no state yet: isolation next', null, { step: 2, path: 'file' }],
  ] as const)('after the channel, %s', (_, s, want) => {
    expect(afterChannel(s, 'file')).toEqual(want);
  });

  it.each([
    ['signed in: finished', state(true, true), null],
    ['signed out: sign-in with the path kept', state(true, false), { step: 3, path: 'proxy' }],
  ] as const)('after isolation, %s', (_, s, want) => {
    expect(afterIsolation(s, 'proxy')).toEqual(want);
  });

  it.each([
    ['proxy path', 'proxy', 'key', 'proxy'],
    ['key path over a proxy exit', 'detected', 'proxy', 'key'],
    ['no path, proxy exit', null, 'proxy', 'proxy'],
    ['no path, key exit', null, 'key', 'key'],
  ] as const)('channel kind: %s', (_, path, exit, want) => {
    expect(channelKind(state(false, false, exit), path)).toBe(want);
  });
});
