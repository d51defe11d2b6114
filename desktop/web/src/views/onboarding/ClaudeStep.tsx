// Step 0: Claude is missing. The download page opens in the browser; each
// time the window comes back the state is read again, and Claude entries
// found that way move on to the next step as a state event would.
import { useState } from 'preact/hooks';
import { call } from '../../command';
import { Button } from '../../components/controls';
import { Icon } from '../../components/icons';
import { CLAUDE_DOWNLOAD_URL } from '../../config';
import { onStateAnswer } from '../../events';
import { useOnReturn, useText } from '../../hooks';
import { store } from '../../store';
import { useCommand } from '../../useCommand';
import type { State } from '../../types';

export function ClaudeStep() {
  const t = useText();
  const [opened, setOpened] = useState(false);
  // Each press opens the page again.
  const opener = useCommand('shell.open_url', { supersede: true });
  useOnReturn(() => {
    call<State>('state.get').then(
      (state) => {
        // Onboarding may have moved on while the answer was under way.
        if (state && store.get().onboarding?.step === 0) onStateAnswer(store, state);
      },
      () => {},
    );
  }, true);
  const download = async () => {
    // A failure has nothing to tell: the text below still says what to do.
    await opener.run({ url: CLAUDE_DOWNLOAD_URL });
    setOpened(true);
  };
  return (
    <div class="ob-claude">
      <svg class="ob-logo" width="72" height="72" viewBox="0 0 72 72" aria-hidden="true">
        <rect width="72" height="72" rx="18" fill="var(--color-accent-fill)" />
        <path d="M36 16l16 6v12c0 10-7 18-16 22-9-4-16-12-16-22V22z" fill="none" stroke="var(--color-on-accent)" stroke-width="4" stroke-linejoin="round" />
      </svg>
      <p class="ob-lead" aria-live="polite">
        {t(opened ? 'ob.0.opened' : 'ob.0.lead')}
      </p>
      <Button variant="primary" big pill class="ob-cta" onClick={() => void download()}>
        <Icon name="download" />
        {t('ob.0.button')}
      </Button>
    </div>
  );
}
