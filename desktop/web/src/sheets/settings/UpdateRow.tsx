// The settings sheet's update row: a status line and one button, which
// restarts into a downloaded update or checks for one.
import { useState } from 'preact/hooks';
import { call, codeOf } from '../../command';
import { Button } from '../../components/controls';
import { InlineReason } from '../../components/indicators';
import { errorText } from '../../errors';
import { useStore, useText } from '../../hooks';
import { checkMessage, stateMessage, type CheckAnswer, type UpdateMessage } from './updateStatus';

export function UpdateRow({ version }: { version: string }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const update = useStore((d) => d.state?.update ?? null);
  const [message, setMessage] = useState<UpdateMessage | null>(null);
  const [checking, setChecking] = useState(false);
  // The code of a failed restart ('' when it named none).
  const [error, setError] = useState<string | null>(null);

  const check = async () => {
    if (checking) return;
    setChecking(true);
    try {
      const answer = await call<CheckAnswer>('update.check', {});
      setMessage(checkMessage(answer, version));
    } catch {
      // A failed check shows nothing new.
    } finally {
      setChecking(false);
    }
  };

  const restart = async () => {
    setError(null);
    try {
      const answer = await call<{ ok?: boolean; error_code?: string | null }>('update.apply', {});
      if (answer?.ok === false) setError(answer.error_code ?? '');
    } catch (failure) {
      setError(codeOf(failure));
    }
  };

  const ready = update?.available === true && update.downloaded === true;
  const status = message ?? stateMessage(update, version);

  return (
    <div class="settings-row settings-update">
      <span class="settings-label">{t('settings.update')}</span>
      <p class="settings-status" role="status">
        {t(status.key, status.args)}
      </p>
      {ready ? (
        <Button variant="primary" onClick={restart}>
          {t('settings.update_restart')}
        </Button>
      ) : (
        <Button variant="secondary" busy={checking} onClick={check}>
          {t('settings.update_check')}
        </Button>
      )}
      {error !== null && <InlineReason text={errorText(lang, error)} />}
    </div>
  );
}
