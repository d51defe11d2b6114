// Sheet "health": the check-up. A quick run on opening and on every
// language change; the summary with a recheck and the diagnostics export;
// the rows with their fixes; a full run in the footer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../components/controls';
import { LevelGlyph, ProgressBar } from '../components/indicators';
import { call, codeOf } from '../command';
import { errorText } from '../errors';
import { SheetFrame } from '../frames/SheetFrame';
import { useShown, useStore, useText } from '../hooks';
import { store } from '../store';
import { HealthRowView } from './health/HealthRowView';
import {
  isReport, isRow, recount, recountKey, replaceRow, type FixAnswer, type Recount, type Report,
} from './health/report';
import { reveal } from './reveal';
import type { SheetProps } from './types';

type Level = 'quick' | 'full';

interface Exported {
  path: string | null;
  failed: boolean;
}

export function HealthSheet({ close }: SheetProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const progress = useStore((d) => d.progress['health.run']);
  const [report, setReport] = useState<Report | null>(null);
  const reportRef = useRef<Report | null>(null);
  // The summary worked out here after a fix replaced a row.
  const [recounted, setRecounted] = useState<Recount | null>(null);
  const [running, setRunning] = useState(false);
  // The failed run's error code; a null code shows the general failure.
  const [error, setError] = useState<{ code: string | null } | null>(null);
  const [rechecked, setRechecked] = useState<ReadonlySet<string>>(new Set());
  const [exporting, setExporting] = useState(false);
  const [exported, setExported] = useState<Exported | null>(null);
  // Answers of a run that was superseded, or of a closed sheet, are dropped.
  const latestRun = useRef(0);
  const { shown } = useShown();

  const run = async (level: Level) => {
    const ticket = ++latestRun.current;
    setRunning(true);
    setError(null);
    setRechecked(new Set());
    try {
      const answer = await call<unknown>('health.run', { level });
      if (!shown() || ticket !== latestRun.current) return;
      if (isReport(answer)) {
        reportRef.current = answer;
        setReport(answer);
        setRecounted(null);
      } else {
        const code = (answer as { error_code?: unknown } | null)?.error_code;
        setError({ code: typeof code === 'string' ? code : null });
      }
    } catch (failure) {
      if (!shown() || ticket !== latestRun.current) return;
      setError({ code: codeOf(failure) });
    } finally {
      if (ticket === latestRun.current) {
        if (shown()) setRunning(false);
        store.clearProgress('health.run');
      }
    }
  };

  useEffect(() => {
    void run('quick');
  }, [lang]);

  const onAnswer = (answer: FixAnswer) => {
    if (!shown()) return;
    if (isRow(answer.row)) {
      const row = answer.row;
      const current = reportRef.current;
      if (!current) return;
      const rows = replaceRow(current.rows, row);
      reportRef.current = { ...current, rows };
      setReport(reportRef.current);
      setRecounted(recount(rows));
      setRechecked((ids) => new Set([...ids, row.id]));
    } else if (answer.ok === true) {
      void run('quick');
    }
  };

  const exportDiagnostics = async () => {
    setExporting(true);
    setExported(null);
    try {
      const answer = await call<{ path?: unknown }>('diag.export');
      const path = answer && typeof answer.path === 'string' && answer.path !== '' ? answer.path : null;
      if (shown()) setExported({ path, failed: path === null });
    } catch {
      if (shown()) setExported({ path: null, failed: true });
    } finally {
      if (shown()) setExporting(false);
    }
  };

  const summaryLevel = recounted?.level ?? report?.summary.level ?? 'ok';
  const summaryText = recounted
    ? recounted.level === 'ok'
      ? t('health.summary.ok')
      : t(recountKey(recounted.level), { n: recounted.n })
    : report?.summary.text ?? '';

  const footer = (
    <>
      <Button variant="secondary" busy={running} onClick={() => void run('full')}>
        {running ? t('common.busy') : t('health.run_full')}
      </Button>
      <Button variant="primary" onClick={close}>
        {t('common.done')}
      </Button>
    </>
  );

  return (
    <SheetFrame title={t('health.title')} testId="sheet-health" onClose={close} footer={footer}>
      {error !== null && (
        <p class="health-error" role="alert">
          {errorText(lang, error.code)}
        </p>
      )}
      {running && !report && (
        <div class="health-running">
          <p class="health-running-text">{progress?.text || t('health.running')}</p>
          <ProgressBar percent={progress?.percent ?? 10} label={t('health.running')} />
        </div>
      )}
      {report && (
        <>
          <div class="health-summary">
            <span class="health-summary-glyph" role="img" aria-label={t(`health.level.${summaryLevel}`)}>
              <LevelGlyph level={summaryLevel} size={28} />
            </span>
            <p class="health-summary-text">{summaryText}</p>
          </div>
          <div class="health-actions">
            <Button variant="ghost" busy={running} onClick={() => void run('quick')}>
              {running ? t('common.busy') : t('health.recheck')}
            </Button>
            <Button variant="ghost" busy={exporting} onClick={() => void exportDiagnostics()}>
              {t('health.export')}
            </Button>
          </div>
          {exported && (
            <div class="health-export">
              {exported.path !== null ? (
                <p role="status">
                  <span>{t('health.exported')}</span> <code class="health-export-path">{exported.path}</code>{' '}
                  <Button variant="link" onClick={() => reveal(exported.path as string)}>
                    {t('health.reveal')}
                  </Button>
                </p>
              ) : (
                <p role="alert">{t('health.export_failed')}</p>
              )}
            </div>
          )}
          <ul class="health-rows">
            {report.rows.map((row) => (
              <HealthRowView key={row.id} row={row} rechecked={rechecked.has(row.id)} onAnswer={onAnswer} />
            ))}
          </ul>
        </>
      )}
    </SheetFrame>
  );
}
