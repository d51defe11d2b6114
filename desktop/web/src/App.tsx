// The root view: boots on first mount, then shows onboarding or the main
// view with the sheet and dialog layers above. The views themselves come
// with their own modules; until then each layer is a marked placeholder.
import { useLayoutEffect } from 'preact/hooks';
import { boot } from './boot';
import { Button } from './components/controls';
import { errorText } from './errors';
import { useStore, useText } from './hooks';
import { store } from './store';

function BootFailed({ code }: { code: string }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  return (
    <main class="app boot-failed" data-view="boot-failed">
      <h1>{t('app.name')}</h1>
      <p role="alert">{errorText(lang, code)}</p>
      <Button variant="primary" onClick={() => void boot(store)}>
        {t('action.retry')}
      </Button>
    </main>
  );
}

export function App() {
  // Layout effects run right after the first render, not a frame later.
  useLayoutEffect(() => {
    void boot(store);
  }, []);
  const booted = useStore((d) => d.booted);
  const bootError = useStore((d) => d.bootError);
  const onboarding = useStore((d) => d.onboarding);
  const sheet = useStore((d) => d.sheet);
  const dialog = useStore((d) => d.dialog);
  const progress = useStore((d) => d.progress);
  const consent = useStore((d) => d.consent);
  if (!booted) return bootError ? <BootFailed code={bootError} /> : null;
  return (
    <>
      {onboarding ? (
        <main class="app" data-view="onboarding" data-step={onboarding.step} />
      ) : (
        <main class="app" data-view="main" />
      )}
      <div class="progress-layer" data-ops={Object.keys(progress).sort().join(' ')} />
      <div class="toast-layer" data-consent={consent?.kind ?? ''} />
      <div class="sheet-layer" data-sheet={sheet?.id ?? ''} />
      <div class="dialog-layer" data-dialog={dialog?.id ?? ''} />
    </>
  );
}
