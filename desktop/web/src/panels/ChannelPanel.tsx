// The channel panel: a tunnel key file found, picked or dropped, or the
// user's own channel address. Used by onboarding and the exit sheet.
import type { OnboardingPath } from '../store';

export type ChannelMode = 'key' | 'proxy';

export interface ChannelPanelProps {
  mode: ChannelMode;
  onMode: (mode: ChannelMode) => void;
  // The panel is done: the channel was set along this path.
  onDone: (path: OnboardingPath) => void;
  vendorHint?: boolean;
  // The host asks for small buttons.
  small?: boolean;
}

export function ChannelPanel(_: ChannelPanelProps) {
  return <div class="channel-panel" data-testid="channel-panel" />;
}
