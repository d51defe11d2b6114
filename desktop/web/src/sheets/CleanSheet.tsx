// Sheet "clean": the normal and the thorough cleanup, and the roll-back of
// one left unfinished. Phases idle, running and done; the thorough run asks
// first in a dialog.
import { useState } from 'preact/hooks';
import { Button } from '../components/controls';
import { LevelGlyph, ProgressBar } from '../components/indicators';
import { call, codeOf } from '../command';
import { errorText } from '../errors';
import { Layer } from '../frames/Layer';
import { SheetFrame } from '../frames/SheetFrame';
import { useShown, useStore, useText } from '../hooks';
import { store } from '../store';
import { CleanIdle } from './clean/CleanIdle';
import { ConfirmThorough } from './clean/ConfirmThorough';
import {
  isInterrupted, ROLLBACK_RESULT, runArgs, runningProgress, runResult,
  type CleanAnswer, type CleanMode, type CleanResult,
} from './clean/rules';
import { reveal } from './reveal';
import type { SheetProps } from './types';

type Phase = 'idle' | 'running' | 'done';

// The confirmation's record in its layer, which plays its exit motion too.
const CONFIRMATION = {};

export function CleanSheet({ props, close }: SheetProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const state = useStore((d) => d.state);
  const progress = useStore((d) => d.progress);
  const [phase, setPhase] = useState<Phase>('idle');
  const [result, setResult] = useState<CleanResult | null>(null);
  const [projects, setProjects] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // The last failure's code; a null code shows the general failure.
  const [error, setError] = useState<{ code: string | null } | null>(null);
  const { shown } = useShown();

  const fail = (code: string | null) => {
    if (!shown()) return;
    setError({ code });
    setPhase('idle');
  };

  const run = async (mode: CleanMode) => {
    setConfirming(false);
    setPhase('running');
    setError(null);
    try {
      const answer = ((await call<CleanAnswer>('clean.run', runArgs(mode, projects))) ?? {}) as CleanAnswer;
      if (answer.ok === true) {
        if (shown()) {
          setResult(runResult(mode, answer));
          setPhase('done');
        }
      } else {
        fail(typeof answer.error_code === 'string' ? answer.error_code : null);
      }
    } catch (failure) {
      fail(codeOf(failure));
    } finally {
      store.clearProgress('clean.run');
    }
  };

  const rollback = async () => {
    setPhase('running');
    setError(null);
    try {
      const answer = ((await call<CleanAnswer>('clean.restore', { path: '' })) ?? {}) as CleanAnswer;
      if (answer.ok === true) {
        if (shown()) {
          setResult(ROLLBACK_RESULT);
          setPhase('done');
        }
      } else {
        fail(typeof answer.error_code === 'string' ? answer.error_code : null);
      }
    } catch (failure) {
      fail(codeOf(failure));
    } finally {
      store.clearProgress('clean.restore');
    }
  };

  const running = runningProgress(progress);
  return (
    <>
      <SheetFrame title={t('clean.title')} testId="sheet-clean" onClose={close}>
        {phase === 'running' && (
          <div class="clean-running">
            <ProgressBar percent={running.percent} label={t('clean.title')} />
            <p class="clean-running-text">{running.text ?? t('common.busy')}</p>
          </div>
        )}
        {phase === 'done' && result && (
          <section class="card clean-done">
            <LevelGlyph level="ok" size={20} />
            <p class="clean-done-text">{result.text ?? t(result.key)}</p>
            {result.backupPath && (
              <>
                <code class="clean-backup-path">{result.backupPath}</code>
                <Button variant="secondary" onClick={() => reveal(result.backupPath as string)}>
                  {t('clean.reveal')}
                </Button>
              </>
            )}
          </section>
        )}
        {phase === 'idle' && (
          <CleanIdle
            error={error === null ? null : errorText(lang, error.code)}
            interrupted={isInterrupted(props, state)}
            projects={projects}
            onProjects={setProjects}
            onRollback={() => void rollback()}
            onResume={() => void run('thorough')}
            onNormal={() => void run('normal')}
            onThorough={() => setConfirming(true)}
          />
        )}
      </SheetFrame>
      <Layer
        current={confirming ? CONFIRMATION : null}
        render={() => (
          <ConfirmThorough projects={projects} onCancel={() => setConfirming(false)} onConfirm={() => void run('thorough')} />
        )}
      />
    </>
  );
}
