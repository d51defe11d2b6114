// Where onboarding goes once a step is done, read from the stored state.
import type { Onboarding, OnboardingPath } from '../../store';
import type { State } from '../../types';

// After the channel was set: sign-in or finish when isolation already runs,
// else the isolation step. Null finishes onboarding.
export function afterChannel(state: State | null, path: OnboardingPath): Onboarding | null {
  if (state?.evidence?.rules_present) return state.claude?.logged_in ? null : { step: 3, path };
  return { step: 2, path };
}

// After isolation started.
export function afterIsolation(state: State | null, path: OnboardingPath | null): Onboarding | null {
  return state?.claude?.logged_in ? null : { step: 3, path };
}

// The channel the isolation step talks about.
export function channelKind(state: State | null, path: OnboardingPath | null): 'key' | 'proxy' {
  if (path === 'proxy') return 'proxy';
  return path === null && state?.exit?.kind === 'proxy' ? 'proxy' : 'key';
}
