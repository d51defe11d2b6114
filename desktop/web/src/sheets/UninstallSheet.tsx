// Sheet "uninstall": removes the whole installation after one confirmation,
// keeping the cleanup backups unless asked not to; done ends with a quit.
import { useState } from 'preact/hooks';
import { call } from '../command';
import { Button } from '../components/controls';
import { InlineReason, LevelGlyph, ProgressBar } from '../components/indicators';
import { SheetFrame } from '../frames/SheetFrame';
import { useStore, useText } from '../hooks';
import type { Platform } from '../types';
import { useCommand } from '../useCommand';
import type { SheetProps } from './types';

type Phase = 'confirm' | 'running' | 'done';

const OP = 'uninstall.run';

const passwordKey: Record<Platform, string> = {
  macos: 'uninstall.password_mac',
  windows: 'uninstall.password_win',
  linux: 'uninstall.password_linux',
};

function Option({ name, checked, disabled, label, hint, onPick }: {
  name: string;
  checked: boolean;
  disabled: boolean;
  label: string;
  hint: string;
  onPick: () => void;
}) {
  const labelId = `uninstall-${name}-label`;
  const hintId = `uninstall-${name}-hint`;
  return (
    <label class={checked ? 'option option-on' : 'option'}>
      <input type="radio" name="uninstall-backups" checked={checked} disabled={disabled} aria-labelledby={labelId} aria-describedby={hintId} onChange={onPick} />
      <span class="option-label" id={labelId}>
        {label}
      </span>
      <span class="option-hint type-caption" id={hintId}>
        {hint}
      </span>
    </label>
  );
}

export function UninstallSheet({ close }: SheetProps) {
  const t = useText();
  const platform = useStore((d) => d.platform);
  const progress = useStore((d) => d.progress[OP]);
  const [keepBackups, setKeepBackups] = useState(true);
  const [phase, setPhase] = useState<Phase>('confirm');
  const command = useCommand<{ ok?: boolean } | null>(OP);

  const run = async () => {
    if (phase === 'running') return;
    setPhase('running');
    const answer = await command.run({ confirm: true, keep_backups: keepBackups });
    if (answer?.ok === true) setPhase('done');
    else {
      // Anything but ok is a plain refusal.
      if (answer !== undefined) command.fail('');
      setPhase('confirm');
    }
  };
  const quit = () => {
    call('shell.quit', {}).catch(() => {});
  };

  const frame = { title: t('uninstall.title'), testId: 'sheet-uninstall', onClose: close, focusTitle: false, focusKey: phase };
  if (phase === 'done') {
    return (
      <SheetFrame {...frame}>
        <div class="uninstall-done">
          <LevelGlyph level="ok" size={56} />
          <p class="uninstall-done-title type-title">{t('uninstall.done')}</p>
          <p>{t('uninstall.done_body')}</p>
          <Button variant="primary" onClick={quit} data-autofocus>
            {t('uninstall.quit')}
          </Button>
        </div>
      </SheetFrame>
    );
  }
  const running = phase === 'running';
  return (
    <SheetFrame
      {...frame}
      footer={
        <>
          {/* Nothing stops a started uninstall. */}
          <Button variant="secondary" onClick={close} disabled={running} data-autofocus>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" busy={running} onClick={run}>
            {t(running ? 'common.busy' : 'uninstall.button')}
          </Button>
        </>
      }
    >
      <p>{t('uninstall.body')}</p>
      <div class="options" role="radiogroup" aria-label={t('uninstall.title')}>
        <Option name="keep" checked={keepBackups} disabled={running} label={t('uninstall.keep')} hint={t('uninstall.keep_hint')} onPick={() => setKeepBackups(true)} />
        <Option name="delete" checked={!keepBackups} disabled={running} label={t('uninstall.delete')} hint={t('uninstall.delete_hint')} onPick={() => setKeepBackups(false)} />
      </div>
      <p class="caption">{t(passwordKey[platform])}</p>
      {running && (
        <div class="uninstall-progress">
          <ProgressBar percent={progress?.percent ?? 5} label={t('uninstall.title')} />
          <p class="progress-text type-caption">{progress?.text || t('common.busy')}</p>
        </div>
      )}
      {command.error !== null && <InlineReason text={command.error} />}
    </SheetFrame>
  );
}
