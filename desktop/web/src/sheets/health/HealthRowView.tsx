// One row of the check-up: its level, title and text, its fix, and its
// details. A fix answer goes up to the sheet, which replaces the row or
// runs the check-up again.
import { useEffect, useState } from 'preact/hooks';
import { Button, Chevron } from '../../components/controls';
import { LevelGlyph } from '../../components/indicators';
import { errorText } from '../../errors';
import { useStore, useText } from '../../hooks';
import { useCommand } from '../../useCommand';
import { DetailLines } from './DetailLines';
import { fixableDetails, fixError, offersFix, type FixAnswer, type Row, type RowError } from './report';

export interface HealthRowProps {
  row: Row;
  // Which report of the sheet's runs the row belongs to; a new one clears
  // the row's fix error.
  report: number;
  rechecked: boolean;
  onAnswer(answer: FixAnswer): void;
}

export function HealthRowView({ row, report, rechecked, onAnswer }: HealthRowProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const [open, setOpen] = useState(false);
  const [fixing, setFixing] = useState<string | null>(null);
  const [error, setError] = useState<RowError | null>(null);
  const fixer = useCommand<FixAnswer | null>('health.fix');
  const [backupPath, setBackupPath] = useState<string | null>(null);
  useEffect(() => setError(null), [report]);

  const fix = async (fixId: string | null) => {
    setFixing(fixId ?? 'all');
    setError(null);
    const args = fixId === null ? { item_id: row.id } : { item_id: row.id, detail: fixId };
    const reply = await fixer.run(args);
    setFixing(null);
    if (reply === undefined) {
      if (fixer.code !== null) setError({ kind: 'code', code: fixer.code });
      return;
    }
    const answer = (reply ?? {}) as FixAnswer;
    if (typeof answer.backup_path === 'string' && answer.backup_path !== '') setBackupPath(answer.backup_path);
    setError(fixError(answer));
    onAnswer(answer);
  };

  const withFix = offersFix(row);
  // A row that checked nothing, or reports isolation off, is no green tick.
  const neutral = row.level === 'ok' && row.neutral === true;
  const hasDetails = (row.details ?? []).length > 0;
  const errorShown =
    error === null ? null : error.kind === 'partial' ? t('health.fix_partial', { n: error.n }) : errorText(lang, error.code);
  const toggle = () => setOpen(!open);
  return (
    <li class={`health-row health-row-${row.level}`} data-row={row.id}>
      <div class="health-row-main">
        <span class="health-row-glyph" role="img" aria-label={t(neutral ? 'health.level.off' : `health.level.${row.level}`)}>
          <LevelGlyph level={neutral ? 'off' : row.level} size={28} />
        </span>
        <div class="health-row-texts">
          <h3 class="health-row-title">{row.title}</h3>
          <p class="health-row-text">
            {row.text}
            {rechecked && (
              <>
                {' '}
                <span class="badge type-caption-strong health-rechecked">{t('health.rechecked')}</span>
              </>
            )}
          </p>
          {errorShown && (
            <p class="health-row-error type-caption" role="alert">
              {errorShown}
            </p>
          )}
        </div>
        {withFix && (
          <Button variant="primary" busy={fixing === 'all'} disabled={fixing !== null} onClick={() => void fix(null)}>
            {fixing === 'all' ? t('common.busy') : t(fixableDetails(row).length > 0 ? 'health.fix_all' : 'health.fix')}
          </Button>
        )}
        {!withFix && hasDetails && (
          <Button variant="ghost" aria-expanded={open} onClick={toggle}>
            {t('health.details')}
            <Chevron open={open} />
          </Button>
        )}
      </div>
      {withFix && hasDetails && (
        <Button variant="link" class="health-row-toggle" aria-expanded={open} onClick={toggle}>
          {t(open ? 'common.collapse' : 'health.details')}
        </Button>
      )}
      {open && hasDetails && (
        <DetailLines details={row.details} fixing={fixing} backupPath={backupPath} onFix={(id) => void fix(id)} />
      )}
    </li>
  );
}
