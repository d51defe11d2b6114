// The evidence card proves isolation only while there is some: with
// isolation off no line passes or fails beside another.
import { describe, expect, it } from 'vitest';
import { provesIsolation } from './rules';

const rules = (present: boolean) => ({
  rules_present: present,
  broker_healthy: false,
  all_pids_identified: true,
  probe_v4_ok: false,
  probe_v6_ok_or_disabled: true,
});

describe('proves isolation', () => {
  it.each([
    ['isolated', { light: 'protected', evidence: rules(true) }, true],
    ['blocked', { light: 'blocked', evidence: rules(true) }, true],
    ['off', { light: 'off', evidence: rules(false) }, false],
    ['off without evidence', { light: 'off', evidence: null }, false],
    ['on, no Claude found yet', { light: 'off', evidence: rules(true) }, true],
    ['no state', null, true],
  ] as const)('%s', (_, state, proves) => {
    expect(provesIsolation(state as never)).toBe(proves);
  });
});
