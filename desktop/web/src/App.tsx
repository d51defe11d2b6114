// The root view: boots on first mount, then shows onboarding or the main
// view with the sheet and dialog layers above; a closed sheet or dialog
// stays in its layer until its exit motion has ended.
import { useLayoutEffect } from 'preact/hooks';
import { boot } from './boot';
import { Button } from './components/controls';
import { errorText } from './errors';
import { Layer } from './frames/Layer';
import { useStore, useText } from './hooks';
import { dialogViews } from './dialogs';
import { sheetViews } from './sheets';
import { store, type DialogId, type SheetId } from './store';
import { ConsentToast } from './views/main/ConsentToast';
import { MainView } from './views/MainView';
import { Onboarding } from './views/Onboarding';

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

function SheetView({ id, props }: { id: SheetId; props: Record<string, unknown> }) {
  const View = sheetViews[id];
  return <View props={props} close={() => store.closeSheet()} />;
}

function DialogView({ id, props }: { id: DialogId; props: Record<string, unknown> }) {
  const View = dialogViews[id];
  return <View props={props} close={() => store.closeDialog()} />;
}

export function App() {
  // Layout effects run right after the first render, not a frame later.
  useLayoutEffect(() => {
    void boot(store);
  }, []);
  const booted = useStore((d) => d.booted);
  const bootError = useStore((d) => d.bootError);
  const onboarding = useStore((d) => d.onboarding !== null);
  const sheet = useStore((d) => d.sheet);
  const dialog = useStore((d) => d.dialog);
  const progress = useStore((d) => d.progress);
  const consent = useStore((d) => d.consent);
  if (!booted) return bootError ? <BootFailed code={bootError} /> : null;
  // A sheet or dialog is modal: what lies behind it leaves the keyboard's
  // and the screen reader's reach (the consent toast stays, it only tells).
  const covered = sheet !== null || dialog !== null;
  return (
    <>
      {onboarding ? <Onboarding inert={covered} /> : <MainView inert={covered} />}
      <div class="progress-layer" data-ops={Object.keys(progress).sort().join(' ')} />
      <div class="toast-layer" data-consent={consent?.kind ?? ''}>
        <ConsentToast />
      </div>
      <div class="sheet-layer" data-sheet={sheet?.id ?? ''} inert={dialog !== null}>
        <Layer current={sheet} render={(s) => <SheetView id={s.id} props={s.props} />} />
      </div>
      <div class="dialog-layer" data-dialog={dialog?.id ?? ''}>
        <Layer current={dialog} render={(d) => <DialogView id={d.id} props={d.props} />} />
      </div>
    </>
  );
}
