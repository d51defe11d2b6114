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
  reopened?: number;
  closed_terminal?: number;
  error_code?: string | null;
  detail?: unknown;
}

interface Outcome {
  reopened: number;
  closedTerminal: number;
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

// The done phase's sentences: what was reopened inside isolation, and what
// was only closed (a terminal's Claude, which its user starts again).
export function outcomeLines(o: Outcome): Array<{ key: string; n: number }> {
  const lines: Array<{ key: string; n: number }> = [];
  if (o.reopened > 0) lines.push({ key: 'unfenced.reopened', n: o.reopened });
  if (o.closedTerminal > 0) lines.push({ key: 'unfenced.closed_terminal', n: o.closedTerminal });
  if (lines.length === 0) lines.push({ key: 'unfenced.none_reopened', n: 0 });
  return lines;
}

const OP = 'claude.relaunch';
const bodyId = 'dialog-confirm_relaunch-body';

export function RelaunchDialog({ props, close }: DialogProps) {
  const t = useText();
  const progress = useStore((d) => d.progress[OP]);
  const start = props.phase === 'running' || props.phase === 'done' ? (props.phase as Phase) : 'confirm';
  const [phase, setPhase] = useState<Phase>(start);
  const [outcome, setOutcome] = useState<Outcome>({ reopened: 0, closedTerminal: 0 });
  const command = useCommand<RelaunchAnswer>(OP);

  const relaunch = async () => {
    setPhase('running');
    const answer = await command.run({ confirm: true });
    if (answer?.ok === true) {
      setOutcome({ reopened: count(answer.reopened), closedTerminal: count(answer.closed_terminal) });
      setPhase('done');
    } else {
      if (answer !== undefined) command.fail(answer?.error_code, answer?.detail);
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
        <div class="dialog-done-lines">
          {outcomeLines(outcome).map((line) => (
            <p key={line.key}>{t(line.key, { n: line.n })}</p>
          ))}
        </div>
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
