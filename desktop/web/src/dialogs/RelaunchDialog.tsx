// Dialog "confirm_relaunch": reopens the Claude processes that run outside
// isolation. Confirm → running → done, or back to confirm with the error.
// While running it cannot be closed.
import { useState } from 'preact/hooks';
import { Button } from '../components/controls';
import { InlineReason, LevelGlyph, ProgressBar } from '../components/indicators';
import { DialogFrame } from '../frames/DialogFrame';
import { useStore, useText } from '../hooks';
import { useCommand } from '../useCommand';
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
  const progress = useStore((d) => d.progress[OP]);
  const start = props.phase === 'running' || props.phase === 'done' ? (props.phase as Phase) : 'confirm';
  const [phase, setPhase] = useState<Phase>(start);
  const [closed, setClosed] = useState(0);
  const command = useCommand<RelaunchAnswer>(OP);

  const relaunch = async () => {
    setPhase('running');
    const answer = await command.run({ confirm: true });
    if (answer?.ok === true) {
      setClosed(typeof answer.closed === 'number' ? answer.closed : 0);
      setPhase('done');
    } else {
      if (answer !== undefined) command.fail(answer?.error_code);
      setPhase('confirm');
    }
  };

  let body;
  let actions;
  if (phase === 'running') {
    body = (
      <div id={bodyId}>
        <ProgressBar percent={progress?.percent ?? 10} label={t('relaunch.title')} />
        <p class="dialog-progress-text type-caption">{progress?.text || t('progress.relaunch_closing')}</p>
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
        {command.error !== null && <InlineReason text={command.error} />}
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
