// The settings sheet's update row: a status line and one button, which
// restarts into a downloaded update, fetches and installs one that is
// available, or checks for one.
import { useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { InlineReason } from '../../components/indicators';
import { clockSeconds } from '../../display';
import { useStore, useText } from '../../hooks';
import { useCommand } from '../../useCommand';
import { applyRefusal, checkWasMade, offeredAction, stateMessage, type ApplyAnswer, type CheckAnswer, type UpdateMessage } from './updateStatus';

// When the last check by hand was made: kept while the page lives, so the
// line still says it when Settings is opened again.
let lastCheckedAt: string | null = null;

export function UpdateRow({ version }: { version: string }) {
  const t = useText();
  const update = useStore((d) => d.state?.update ?? null);
  // The last answer's message, with the update state it was given beside:
  // a later state (a download finished, a refusal) speaks for the line.
  const [message, setMessageWith] = useState<{ text: UpdateMessage; reason: string | null; beside: string } | null>(null);
  const seen = JSON.stringify(update);
  const setMessage = (text: UpdateMessage | null, reason: string | null = null) =>
    setMessageWith(text === null ? null : { text, reason, beside: seen });
  // The line shows that a check ran, however fast, and a second check in the
  // same minute shows as one too; a check that reached no release server
  // made no check and shows no time.
  const [checkedAt, setCheckedAt] = useState<string | null>(lastCheckedAt);
  const [refusal, setRefusal] = useState<UpdateMessage | null>(null);
  const checker = useCommand<CheckAnswer>('update.check');
  // Each press restarts: the failure of the latest one shows.
  const applier = useCommand<ApplyAnswer | null>('update.apply', { supersede: true });

  // A failed check shows nothing new.
  const check = async () => {
    const answer = await checker.run({});
    if (answer !== undefined) {
      setMessage(stateMessage(answer, version), answer?.reason ?? null);
      lastCheckedAt = checkWasMade(answer?.reason) ? clockSeconds(new Date()) : null;
      setCheckedAt(lastCheckedAt);
    }
  };

  const apply = async () => {
    setRefusal(null);
    const answer = await applier.run({});
    if (answer?.ok === false) {
      // The state the refusal changed (a damaged package dropped, a release
      // that cannot install) now speaks for the line.
      setMessage(null);
      setRefusal(applyRefusal(answer));
    }
  };

  const action = offeredAction(update);
  const own = message !== null && message.beside === seen ? message : null;
  const status = own !== null ? own.text : stateMessage(update, version);
  // The time stands beside a line that tells a check that was made, never
  // beside one saying that none could be.
  const stamped = checkedAt !== null && checkWasMade(own !== null ? own.reason : update?.reason);
  // A refusal the line already tells (the state took it in) is not said twice.
  const sameAsLine = refusal !== null && t(refusal.key, refusal.args) === t(status.key, status.args);

  return (
    <div class="settings-row settings-update">
      <span class="settings-label">{t('settings.update')}</span>
      <p class="settings-status type-caption" role="status">
        {checker.busy ? (
          t('settings.update_checking')
        ) : (
          <>
            {t(status.key, status.args)}
            {stamped && <span class="settings-checked-at"> · {t('settings.update_checked_at', { time: checkedAt })}</span>}
          </>
        )}
      </p>
      {action !== 'check' ? (
        <Button variant="primary" busy={applier.busy} onClick={apply}>
          {t(action === 'restart' ? 'settings.update_restart' : 'settings.update_get')}
        </Button>
      ) : (
        <Button variant="secondary" busy={checker.busy} onClick={check}>
          {t('settings.update_check')}
        </Button>
      )}
      {refusal !== null ? !sameAsLine && <InlineReason text={t(refusal.key, refusal.args)} /> : applier.error !== null && <InlineReason text={applier.error} />}
    </div>
  );
}
