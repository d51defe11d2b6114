// Diagnostics: exports the report and then shows where it went, with a
// copy of the path.
import { useState } from 'preact/hooks';
import { call } from '../../command';
import { Button, CopyButton } from '../../components/controls';
import { useText } from '../../hooks';

export function DiagRow() {
  const t = useText();
  const [exporting, setExporting] = useState(false);
  const [path, setPath] = useState<string | null>(null);
  const run = async () => {
    if (exporting) return;
    setExporting(true);
    try {
      const answer = await call<{ path?: string }>('diag.export', {});
      if (typeof answer?.path === 'string') setPath(answer.path);
    } catch {
      // A failed export shows nothing new.
    } finally {
      setExporting(false);
    }
  };
  return (
    <div class="settings-diag">
      <div class="settings-row">
        <span class="settings-label">{t('settings.diag')}</span>
        <Button variant="secondary" busy={exporting} onClick={run}>
          {t('common.copy')}
        </Button>
      </div>
      <p class="settings-hint">{t('settings.diag_note')}</p>
      {path !== null && (
        <div class="settings-diag-done">
          <p>{t('settings.diag_done')}</p>
          <code class="path">{path}</code>
          <CopyButton text={path} label={t('settings.diag_copy_path')} />
        </div>
      )}
    </div>
  );
}
