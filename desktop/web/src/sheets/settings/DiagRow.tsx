// Diagnostics: writes the report to a file (the button says so) and then
// shows where it went, with a copy of the path.
import { useState } from 'preact/hooks';
import { Button, CopyButton } from '../../components/controls';
import { PathText } from '../../components/path';
import { useText } from '../../hooks';
import { useCommand } from '../../useCommand';

export function DiagRow() {
  const t = useText();
  const exporter = useCommand<{ path?: string } | null>('diag.export');
  const [path, setPath] = useState<string | null>(null);
  // A failed export shows nothing new.
  const run = async () => {
    const answer = await exporter.run({});
    if (typeof answer?.path === 'string') setPath(answer.path);
  };
  return (
    <div class="settings-diag">
      <div class="settings-row">
        <span class="settings-label">{t('settings.diag')}</span>
        <Button variant="secondary" busy={exporter.busy} onClick={run}>
          {t('settings.diag_export')}
        </Button>
      </div>
      <p class="settings-hint">{t('settings.diag_note')}</p>
      {path !== null && (
        <div class="settings-diag-done">
          <p>{t('settings.diag_done')}</p>
          <code class="path"><PathText path={path} /></code>
          <CopyButton text={path} label={t('settings.diag_copy_path')} />
        </div>
      )}
    </div>
  );
}
