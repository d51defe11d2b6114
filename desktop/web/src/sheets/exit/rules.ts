// The exit sheet's rules: when an exit counts as set, the subject its route
// list belongs to, the evidence lines and the connection test's outcome.
import { codeOf } from '../../command';
import type { Evidence, Exit, RouteRow, State, UnfencedProcess } from '../../types';

export function exitIsSet(exit: Exit | null | undefined): exit is Exit {
  return !!exit && exit.kind !== 'none' && !!exit.name;
}

// The route list is reloaded when this changes.
export function routeSubject(exit: Exit | null | undefined): string {
  return JSON.stringify([exit?.kind ?? null, exit?.name ?? null, exit?.route ?? null]);
}

export interface EvidenceLine {
  key: string;
  pass: boolean;
}

const lines: [string, (e: Evidence, unfenced: number) => boolean][] = [
  ['evidence.rules_present', (e) => e.rules_present],
  ['evidence.broker_healthy', (e) => e.broker_healthy],
  ['evidence.all_pids_identified', (e, unfenced) => e.all_pids_identified && unfenced === 0],
  ['evidence.probe_ok', (e) => e.probe_v4_ok && e.probe_v6_ok_or_disabled],
];

// Whether there is isolation for the evidence card to prove: none while it
// is off (with protection on and no Claude found the light is off too, but
// the rules stand).
export function provesIsolation(state: Pick<State, 'light' | 'evidence'> | null | undefined): boolean {
  return !(state?.light === 'off' && state.evidence?.rules_present !== true);
}

export function evidenceLines(evidence: Evidence | null | undefined, unfenced: UnfencedProcess[] | null | undefined): EvidenceLine[] {
  const e = evidence ?? ({} as Evidence);
  const count = unfenced?.length ?? 0;
  return lines.map(([key, passes]) => ({ key, pass: passes(e, count) === true }));
}

// The rows of an exit.list_routes answer; null when it is not a list.
export function routeRows(answer: unknown): RouteRow[] | null {
  return Array.isArray(answer) ? (answer.filter((r) => r && typeof r === 'object') as RouteRow[]) : null;
}

export type TestStatus =
  | { kind: 'idle' }
  | { kind: 'busy' }
  | { kind: 'ok'; latency: number | null; ip: string | null }
  // notInstalled: no daemon answered; else the code whose error text shows.
  | { kind: 'fail'; notInstalled: boolean; code: string | null };

export function testAnswer(answer: unknown): TestStatus {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  if (a.ok === true) {
    return {
      kind: 'ok',
      latency: typeof a.latency_ms === 'number' ? a.latency_ms : null,
      ip: typeof a.exit_ip === 'string' && a.exit_ip !== '' ? a.exit_ip : null,
    };
  }
  const code = typeof a.error_code === 'string' ? a.error_code : null;
  return { kind: 'fail', notInstalled: code === 'DAEMON_NOT_RUNNING', code };
}

export function testFailure(failure: unknown): TestStatus {
  return { kind: 'fail', notInstalled: false, code: codeOf(failure) };
}
