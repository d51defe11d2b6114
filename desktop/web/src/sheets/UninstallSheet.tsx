// Sheet "uninstall": removes the whole installation after one confirmation,
// keeping the cleanup backups unless asked not to; done says what was kept
// and where, and ends with a quit. A failure says what is still there.
import { useState } from 'preact/hooks';
import { call } from '../command';
import { Button } from '../components/controls';
import { InlineReason, LevelGlyph, ProgressBar } from '../components/indicators';
import { SheetFrame } from '../frames/SheetFrame';
import { useStore, useText } from '../hooks';
import { store } from '../store';
import type { Platform } from '../types';
import { useCommand } from '../useCommand';
import type { SheetProps } from './types';

type Phase = 'confirm' | 'running' | 'done';

const OP = 'uninstall.run';

interface UninstallAnswer {
  ok?: boolean;
  error_code?: string | null;
  left?: unknown;
  kept?: unknown;
}

// What of the install can still be there, in the answer's order.
const LEFT = ['job', 'state', 'anchor', 'pf_conf', 'tools'];
const KEPT = ['fix_backups', 'archives', 'key'];

export interface KeptLine {
  key: string;
  path: string;
  n: number;
}

// The done page's lines: each kept thing the answer names, with its place.
export function keptLines(kept: unknown): KeptLine[] {
  if (!Array.isArray(kept)) return [];
  const out: KeptLine[] = [];
  for (const item of kept) {
    if (typeof item !== 'object' || item === null) continue;
    const { what, path, n } = item as { what?: unknown; path?: unknown; n?: unknown };
    if (typeof what !== 'string' || !KEPT.includes(what) || typeof path !== 'string') continue;
    out.push({ key: `uninstall.kept.${what}`, path, n: typeof n === 'number' && Number.isInteger(n) && n > 0 ? n : 1 });
  }
  return out;
}

// The failure's own text, by its code; null: the general one.
export function failureKey(code: string | null | undefined): string | null {
  if (code === 'PERMISSION_DENIED') return 'uninstall.err_cancelled';
  if (code === 'UNINSTALL_INCOMPLETE') return 'uninstall.err_incomplete';
  if (code === 'DAEMON_NOT_RUNNING') return 'uninstall.err_not_run';
  return null;
}

// The text keys of what a failed uninstall left, the names it knows only.
export function leftKeys(left: unknown): string[] {
  if (!Array.isArray(left)) return [];
  return LEFT.filter((name) => left.includes(name)).map((name) => `uninstall.left.${name}`);
}

interface Failure {
  key: string | null;
  left: string[];
}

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
  const [kept, setKept] = useState<{ keep: boolean; lines: KeptLine[] }>({ keep: true, lines: [] });
  const [failure, setFailure] = useState<Failure | null>(null);
  const command = useCommand<UninstallAnswer | null>(OP);

  const run = async () => {
    if (phase === 'running') return;
    setPhase('running');
    setFailure(null);
    const keep = keepBackups;
    const answer = await command.run({ confirm: true, keep_backups: keep });
    // The password prompt, if any, is over either way.
    store.set({ consent: null });
    if (answer?.ok === true) {
      setKept({ keep, lines: keep ? keptLines(answer.kept) : [] });
      setPhase('done');
    } else {
      // A failure's own words where its code has them, and what is left.
      if (answer !== undefined) {
        command.fail('');
        setFailure({ key: failureKey(answer?.error_code), left: leftKeys(answer?.left) });
      }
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
          {kept.keep && kept.lines.length > 0 && (
            <div class="card uninstall-kept">
              <p>{t('uninstall.done_kept')}</p>
              <ul>
                {kept.lines.map((line) => (
                  <li key={line.key}>{t(line.key, { path: line.path, n: line.n })}</li>
                ))}
              </ul>
            </div>
          )}
          {kept.keep && kept.lines.length === 0 && <p>{t('uninstall.done_kept_none')}</p>}
          {!kept.keep && <p>{t('uninstall.done_deleted')}</p>}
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
      {command.error !== null && <InlineReason text={failure?.key ? t(failure.key) : command.error} />}
      {command.error !== null && failure !== null && failure.left.length > 0 && (
        <p class="caption">{t('uninstall.left', { items: failure.left.map((key) => t(key)).join(t('uninstall.left_sep')) })}</p>
      )}
    </SheetFrame>
  );
}
