// The channel panel in key-file mode: a key file the backend found on disk,
// one the user picks in the file dialog, or one dropped on the window.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { ProgressBar, ProgressRing } from '../../components/indicators';
import { call } from '../../command';
import { shownExitText } from '../../display';
import { errorText, refusalText } from '../../errors';
import { useShown, useStore, useText } from '../../hooks';
import { loadDialog, loadDragDrop } from '../../shell';
import type { TextArgs } from '../../texts';
import type { OnboardingPath } from '../../store';
import type { DetectedKeyFile } from '../../types';
import { Icon } from '../../components/icons';
import { useCommand } from '../../useCommand';
import { ErrorLine, FileIcon, IDLE, OkLine, type PanelStatus } from './common';

// The pause between the file's acceptance and the panel moving on, so that
// the user sees it worked; a file saved untried gets longer, for its longer
// line to be read.
export const KEY_DONE_MS = 900;
export const KEY_SAVED_MS = 1600;

interface ImportAnswer {
  ok?: boolean;
  expires?: string | null;
  error_code?: string | null;
  // The reader's own code for a refused address or file, which has its own text.
  detail?: string | null;
  // False when the file was only saved (before the install, or while
  // isolation is off): only the engine can try it.
  tried?: boolean;
}

type Text = (key: string, args?: TextArgs) => string;

// A file that names no expiry (a WireGuard file, say) is said without one.
function acceptedText(t: Text, saved: boolean, expires: string | null | undefined): string {
  if (!expires) return t(saved ? 'exit.key.saved_open' : 'exit.key.valid_open');
  return t(saved ? 'exit.key.saved' : 'exit.key.valid', { expires });
}

function foundLine(t: Text, file: DetectedKeyFile): string {
  const name = shownExitText(file.name, t);
  return file.expires ? t('ob.1.found_line', { name, expires: file.expires }) : name;
}

function detectedFiles(answer: unknown): DetectedKeyFile[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((f): f is DetectedKeyFile =>
    f !== null && typeof f === 'object' && typeof f.path === 'string' && typeof f.name === 'string');
}

export interface KeyFilePanelProps {
  onDone: (path: OnboardingPath) => void;
  onOwn: () => void;
  vendorHint?: boolean;
  small?: boolean;
}

export function KeyFilePanel({ onDone, onOwn, vendorHint, small }: KeyFilePanelProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const progress = useStore((d) => d.progress['exit.import_key']);
  const { shown, later } = useShown();
  // null while the detection runs.
  const [detected, setDetected] = useState<DetectedKeyFile[] | null>(null);
  const [status, setStatus] = useState<PanelStatus>(IDLE);
  const [dragOver, setDragOver] = useState(false);
  const importer = useCommand<ImportAnswer | null>('exit.import_key');
  // Read by the drop handler and the delayed completion, which outlive a
  // render: busy or accepted takes no second import.
  const accepted = useRef(false);
  const found = useRef<DetectedKeyFile[] | null>(null);
  const done = useRef(onDone);
  done.current = onDone;

  const importPath = async (path: string) => {
    if (importer.busy || accepted.current) return;
    setStatus({ kind: 'busy' });
    const answer = await importer.run({ path });
    if (answer === undefined) {
      if (importer.code !== null) setStatus({ kind: 'error', code: 'UNKNOWN', text: errorText(lang, importer.code) });
      return;
    }
    if (answer?.ok === true) {
      // An accepted file is final: the panel only waits to be done.
      accepted.current = true;
      const saved = answer.tried === false;
      setStatus({ kind: 'ok', text: acceptedText(t, saved, answer.expires) });
      later(() => done.current(found.current?.length ? 'detected' : 'file'), saved ? KEY_SAVED_MS : KEY_DONE_MS);
    } else {
      const code = answer?.error_code || 'UNKNOWN';
      setStatus({ kind: 'error', code, text: refusalText(lang, code, answer?.detail) });
    }
  };
  const importLatest = useRef(importPath);
  importLatest.current = importPath;

  const choose = async () => {
    const path = await (await loadDialog()).openFile();
    if (path !== null && shown()) void importPath(path);
  };

  useEffect(() => {
    call<unknown>('exit.detect_files').then(detectedFiles, () => []).then((files) => {
      if (!shown()) return;
      found.current = files;
      setDetected(files);
    });
  }, []);

  useEffect(() => {
    let stop: (() => void) | null = null;
    void loadDragDrop().then(({ onDragDrop }) => {
      if (!shown()) return;
      stop = onDragDrop((e) => {
        if (e.type === 'over') setDragOver(true);
        else setDragOver(false);
        if (e.type === 'drop' && e.paths.length > 0) void importLatest.current(e.paths[0]);
      });
    });
    return () => stop?.();
  }, []);

  const isBusy = status.kind === 'busy';
  const ok = status.kind === 'ok';
  const first = detected?.[0];
  const hint = (status.kind === 'error' && status.code.startsWith('KEY_')) || vendorHint === true;
  const hintLine = <p class="caption vendor-hint">{t('exit.key.vendor_hint')}</p>;

  return (
    <div class="key-panel" data-testid="key-panel">
      {detected === null && status.kind === 'idle' && (
        <p class="status-line" role="status">
          <ProgressRing />
          <span>{t('ob.1.scanning')}</span>
        </p>
      )}
      {first && !ok && (
        <div class="found-card">
          <FileIcon />
          <div class="found-text">
            <p class="found-title">{t('ob.1.found')}</p>
            <p class="found-line">{foundLine(t, first)}</p>
          </div>
          <Button variant="primary" pill big={!small} busy={isBusy} onClick={() => void importPath(first.path)}>
            {!isBusy && <Icon name="tick" />}
            {t(isBusy ? 'exit.key.checking' : 'ob.1.use')}
          </Button>
        </div>
      )}
      {detected !== null && detected.length === 0 && !ok && (
        <button
          type="button"
          class={dragOver ? 'drop-zone drop-zone-over' : 'drop-zone'}
          data-over={dragOver ? 'true' : 'false'}
          aria-busy={isBusy ? true : undefined}
          onClick={() => !isBusy && void choose()}
        >
          {isBusy ? <ProgressRing size={24} /> : <FileIcon />}
          <span class="drop-title">{t(isBusy ? 'exit.key.checking' : 'exit.key.drop')}</span>
          <span class="caption">{`${t('exit.key.click')} · ${t('exit.key.any')}`}</span>
        </button>
      )}
      {isBusy && <ProgressBar percent={progress?.percent ?? 10} label={t('exit.key.checking')} />}
      {status.kind === 'ok' && <OkLine text={status.text} />}
      {status.kind === 'error' ? <ErrorLine text={status.text}>{hint && hintLine}</ErrorLine> : hint && hintLine}
      {!ok && (
        <div class="panel-links">
          {first && (
            <Button variant="link" small onClick={() => !isBusy && void choose()}>
              {t('ob.1.other')}
            </Button>
          )}
          <Button variant="link" small onClick={onOwn}>
            {t('ob.1.own')}
          </Button>
        </div>
      )}
    </div>
  );
}
