// The sign-in panel: opens Claude's sign-in in the browser and takes the
// code from the clipboard. Used by onboarding and the sign-in sheet.
import type { ComponentChildren } from 'preact';

export interface SignInPanelProps {
  onFinish: () => void;
  // The host's extra link, shown last.
  extra?: ComponentChildren;
}

export function SignInPanel({ extra }: SignInPanelProps) {
  return (
    <div class="signin-panel" data-testid="signin-panel">
      {extra}
    </div>
  );
}
