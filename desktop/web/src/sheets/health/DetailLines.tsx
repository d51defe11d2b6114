// The open details of a check-up row: one line per detail with its own fix
// and reveal, the backup of the last fix, and a copy of every detail.
import { Button, CopyButton } from '../../components/controls';
import { PathText } from '../../components/path';
import { useText } from '../../hooks';
import { detailFixId, detailsText, revealPathOf, type Detail } from './report';
import { reveal } from '../reveal';

export interface DetailLinesProps {
  details: Detail[];
  // The fix in progress in this row: "all", a detail's fix id, or null.
  fixing: string | null;
  backupPath: string | null;
  onFix(fixId: string): void;
}

// A value is a path, a command or a setting: a line may end after a slash or
// at a space, never after a hyphen inside a name ("Code-credentials").
const unbrokenHyphens = (value: string) => value.replace(/-/g, '\u2011');

export function DetailLines({ details, fixing, backupPath, onFix }: DetailLinesProps) {
  const t = useText();
  return (
    <div class="health-details">
      <ul class="health-detail-list">
        {details.map((d, i) => {
          const fixId = detailFixId(d);
          const file = revealPathOf(d);
          const dotLabel = d.level ? t(`health.level.${d.level}`) : t('health.detail_info');
          return (
            <li class="health-detail type-caption" key={i}>
              <span
                class={d.level ? `health-dot health-dot-${d.level}` : 'health-dot health-dot-info'}
                role="img"
                aria-label={dotLabel}
              />
              {/* The label on its line, the value under it over the row's
                  width, breaking at its spaces and after its slashes. */}
              <span class="health-detail-text">
                <span class="health-detail-label">{d.label}</span>{' '}
                <span class="health-detail-value"><PathText path={unbrokenHyphens(d.value)} /></span>
              </span>
              {(fixId !== null || file !== null) && (
                <span class="health-detail-actions">
                  {fixId !== null && (
                    <Button variant="secondary" small busy={fixing === fixId} disabled={fixing !== null} onClick={() => onFix(fixId)}>
                      {fixing === fixId ? t('common.busy') : t('health.fix')}
                    </Button>
                  )}
                  {file !== null && (
                    <Button variant="ghost" small onClick={() => reveal(file)}>
                      {t('health.reveal')}
                    </Button>
                  )}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {backupPath && (
        <p class="health-backup type-caption">
          <span>{t('health.backup_at')}</span> <code class="health-backup-path type-caption"><PathText path={backupPath} /></code>{' '}
          <Button variant="link" onClick={() => reveal(backupPath)}>
            {t('health.reveal')}
          </Button>
        </p>
      )}
      <CopyButton text={detailsText(details)} />
    </div>
  );
}
