// A state snapshot for the tests, with the exit and entries to vary.
import type { ExitKind, State } from './types';

export function stateWith({ exit = 'none', entries = 0 }: { exit?: ExitKind; entries?: number } = {}): State {
  return {
    light: 'off',
    headline: '',
    detail: '',
    action: null,
    exit: { kind: exit, name: exit === 'none' ? null : 'US7', latency_ms: null, route: null, expires: null },
    evidence: { rules_present: false, broker_healthy: false, all_pids_identified: false, probe_v4_ok: false, probe_v6_ok_or_disabled: false },
    unfenced: [],
    temp_allow_until: null,
    update: { available: false, version: null, downloaded: false },
    claude: { logged_in: false, entries: Array.from({ length: entries }, (_, i) => ({ kind: 'native', i })) },
    pending: null,
    surfaces: [],
  };
}
