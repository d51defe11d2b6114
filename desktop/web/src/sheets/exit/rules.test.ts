import { describe, expect, it } from 'vitest';
import { CommandError } from '../../command';
import type { Evidence, Exit } from '../../types';
import { evidenceLines, exitIsSet, routeSubject, testAnswer, testFailure } from './rules';

const exit = (over: Partial<Exit>): Exit => ({ kind: 'key', name: 'Tokyo', latency_ms: null, route: null, expires: null, ...over });
const allPass: Evidence = { rules_present: true, broker_healthy: true, all_pids_identified: true, probe_v4_ok: true, probe_v6_ok_or_disabled: true };
const proc = { pid: 1, name: 'claude', since: '' };

describe('exit sheet rules', () => {
  it.each([
    [exit({}), true],
    [exit({ kind: 'none' }), false],
    [exit({ name: null }), false],
    [exit({ name: '' }), false],
    [null, false],
  ])('an exit counts as set (%#)', (input, expected) => {
    expect(exitIsSet(input)).toBe(expected);
  });

  it('tells route subjects apart by kind, name and route only', () => {
    const base = routeSubject(exit({ latency_ms: 10 }));
    expect(routeSubject(exit({ latency_ms: 99, expires: '2027' }))).toBe(base);
    for (const changed of [exit({ kind: 'proxy' }), exit({ name: 'Osaka' }), exit({ route: 'hy2' })]) {
      expect(routeSubject(changed)).not.toBe(base);
    }
  });

  it.each([
    ['all pass', allPass, [], [true, true, true, true]],
    ['an unfenced process fails the identified line', allPass, [proc], [true, true, false, true]],
    ['v6 fails the probe line', { ...allPass, probe_v6_ok_or_disabled: false }, [], [true, true, true, false]],
    ['no evidence fails all', null, null, [false, false, false, false]],
  ])('evidence: %s', (_, evidence, unfenced, passes) => {
    const got = evidenceLines(evidence as Evidence | null, unfenced);
    expect(got.map((l) => l.key)).toEqual(['evidence.rules_present', 'evidence.broker_healthy', 'evidence.all_pids_identified', 'evidence.probe_ok']);
    expect(got.map((l) => l.pass)).toEqual(passes);
  });

  it.each([
    [{ ok: true, latency_ms: 42, exit_ip: '203.0.113.9' }, { kind: 'ok', latency: 42, ip: '203.0.113.9' }],
    [{ ok: true, latency_ms: 42 }, { kind: 'ok', latency: 42, ip: null }],
    [{ ok: true }, { kind: 'ok', latency: null, ip: null }],
    [{ ok: false, error_code: 'DAEMON_NOT_RUNNING', latency_ms: null }, { kind: 'fail', notInstalled: true, code: 'DAEMON_NOT_RUNNING' }],
    [{ ok: false, error_code: 'OFFLINE' }, { kind: 'fail', notInstalled: false, code: 'OFFLINE' }],
    [{ ok: false }, { kind: 'fail', notInstalled: false, code: null }],
  ])('test answer %j', (answer, expected) => {
    expect(testAnswer(answer)).toEqual(expected);
  });

  it('a refused test keeps its code, even the no-daemon one', () => {
    expect(testFailure(new CommandError('DAEMON_NOT_RUNNING'))).toEqual({ kind: 'fail', notInstalled: false, code: 'DAEMON_NOT_RUNNING' });
    expect(testFailure(new CommandError('TIMEOUT'))).toEqual({ kind: 'fail', notInstalled: false, code: 'TIMEOUT' });
  });
});
