// The evidence card: the exit as the engine sees it and the four lines that
// prove isolation holds.
import { Button } from '../../components/controls';
import { Icon } from '../../components/icons';
import { LevelGlyph } from '../../components/indicators';
import { shownExitText } from '../../display';
import { useText } from '../../hooks';
import type { Evidence, Exit, UnfencedProcess } from '../../types';
import { evidenceLines } from './rules';

export interface EvidenceCardProps {
  exit: Exit;
  evidence: Evidence | null | undefined;
  unfenced: UnfencedProcess[] | null | undefined;
  // Isolation is off: there is nothing to prove, and no line passes or fails.
  off: boolean;
  onTree: () => void;
}

export function EvidenceCard({ exit, evidence, unfenced, off, onTree }: EvidenceCardProps) {
  const t = useText();
  const latency = exit.latency_ms == null ? t('panel.latency_none') : t('panel.latency', { ms: exit.latency_ms });
  const right = exit.route ? `${latency} · ${t(`route.${exit.route}`)}` : latency;
  return (
    <section class="card evidence-card" data-testid="evidence-card" aria-label={t('evidence.title')}>
      <header class="evidence-header">
        <Icon name="pin" />
        <span class="evidence-exit">{shownExitText(exit.name, t)}</span>
        <span class="evidence-latency">{right}</span>
      </header>
      {off ? (
        <p class="caption evidence-off">{t('evidence.off')}</p>
      ) : (
        <ul class="evidence-lines">
          {evidenceLines(evidence, unfenced).map((line) => (
            <li class={line.pass ? 'evidence-line pass' : 'evidence-line fail'} data-pass={String(line.pass)} key={line.key}>
              <LevelGlyph level={line.pass ? 'ok' : 'error'} />
              <span class="evidence-text">{t(line.key)}</span>
              <span class="evidence-verdict type-caption">{t(line.pass ? 'evidence.pass' : 'evidence.fail')}</span>
            </li>
          ))}
        </ul>
      )}
      <Button variant="ghost" onClick={onTree}>
        <Icon name="tree" />
        {t('evidence.tree')}
      </Button>
    </section>
  );
}
