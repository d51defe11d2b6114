// Onboarding: get Claude, choose a channel, start isolation, sign in.
import { useStore } from '../hooks';

export function Onboarding() {
  const step = useStore((d) => d.onboarding?.step);
  return <main class="app" data-view="onboarding" data-step={step} />;
}
