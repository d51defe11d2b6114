// Dialog "confirm_relaunch": reopens the Claude processes that run outside
// isolation. Confirm → running → done, or back to confirm with the error.
// While running it cannot be closed.
import { useState } from 'preact/hooks';
import { call, codeOf } from '../command';
import { Button } from '../components/controls';
import { InlineReason, LevelGlyph, ProgressBar } from '../components/indicators';
import { errorText } from '../errors';
import { DialogFrame } from '../frames/DialogFrame';
import { useStore, useText } from '../hooks';
import { store } from '../store';
import type { DialogProps } from './types';

type Phase = 'confirm' | 'running' | 'done';

interface RelaunchAnswer {
  ok?: boolean;
  closed?: number;
  error_code?: string | null;
}

const OP = 'claude.relaunch';
const bodyId = 'dialog-confirm_relaunch-body';

export function RelaunchDialog({ props, close }: DialogProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const progress = useStore((d) => d.progress[OP]);
  const start = props.phase === 'running' || props.phase === 'done' ? (props.phase as Phase) : 'confirm';
  const [phase, setPhase] = useState<Phase>(start);
  const [closed, setClosed] = useState(0);
  // The failure's code ('' when it named none), kept so its text follows
  // the language; null while there is none.
  const [error, setError] = useState<string | null>(null);

  const relaunch = async () => {
    setPhase('running');
    setError(null);
    try {
      const answer = await call<RelaunchAnswer>(OP, { confirm: true });
      if (answer?.ok === true) {
        setClosed(typeof answer.closed === 'number' ? answer.closed : 0);
        setPhase('done');
      } else {
        setError(answer?.error_code ?? '');
        setPhase('confirm');
      }
    } catch (failure) {
      setError(codeOf(failure));
      setPhase('confirm');
    } finally {
      store.clearProgress(OP);
    }
  };

  let body;
  let actions;
  if (phase === 'running') {
    body = (
      <div id={bodyId}>
        <ProgressBar percent={progress?.percent ?? 10} label={t('relaunch.title')} />
        <p class="dialog-progress-text">{progress?.text || t('progress.relaunch_closing')}</p>
      </div>
    );
    actions = (
      <Button variant="primary" busy>
        {t('relaunch.working')}
      </Button>
    );
  } else if (phase === 'done') {
    body = (
      <div id={bodyId} class="dialog-done">
        <LevelGlyph level="ok" size={20} />
        <p>{t('unfenced.relaunched', { n: closed })}</p>
      </div>
    );
    actions = (
      <Button variant="primary" onClick={close} data-autofocus>
        {t('common.done')}
      </Button>
    );
  } else {
    body = (
      <div id={bodyId}>
        <p>{t('confirm.relaunch')}</p>
        {error !== null && <InlineReason text={errorText(lang, error)} />}
      </div>
    );
    actions = (
      <>
        <Button variant="secondary" onClick={close} data-autofocus>
          {t('common.cancel')}
        </Button>
        <Button variant="primary" onClick={relaunch}>
          {t('relaunch.confirm')}
        </Button>
      </>
    );
  }
  return (
    <DialogFrame
      title={t('relaunch.title')}
      describedBy={bodyId}
      onClose={phase === 'running' ? undefined : close}
      actions={actions}
      focusKey={phase}
    >
      {body}
    </DialogFrame>
  );
}
