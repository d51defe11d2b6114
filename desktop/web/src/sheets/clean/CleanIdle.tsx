// The cleanup sheet at rest: the interrupted card when a cleanup was left
// unfinished, the normal and the thorough card, and the projects option.
import { Button, Disclosure } from '../../components/controls';
import { InlineReason, LevelGlyph } from '../../components/indicators';
import { useText } from '../../hooks';

export interface CleanIdleProps {
  error: string | null;
  interrupted: boolean;
  projects: boolean;
  onProjects(on: boolean): void;
  onRollback(): void;
  onResume(): void;
  onNormal(): void;
  onThorough(): void;
}

function CardIcon({ d }: { d: string }) {
  return (
    <svg class="clean-card-icon" width="24" height="24" viewBox="0 0 16 16" aria-hidden="true">
      <path d={d} fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

const broom = 'M11.5 1.5L8 6.5M5.5 6l4.5 3-1.5 5.5c-2 0-5-1.5-6.5-3.5L5.5 6zM4 10.5l2-1';
const padlock = 'M4 7.5h8v6.5H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5M8 10v1.5';

export function CleanIdle(p: CleanIdleProps) {
  const t = useText();
  return (
    <div class="clean-idle">
      {p.error !== null && <InlineReason text={p.error} />}
      {p.interrupted && (
        <section class="card clean-card clean-interrupted" aria-labelledby="clean-interrupted-title">
          <LevelGlyph level="warn" size={20} />
          <h3 id="clean-interrupted-title">{t('clean.interrupted.title')}</h3>
          <p>{t('clean.interrupted.body')}</p>
          <div class="clean-card-actions">
            <Button variant="secondary" onClick={p.onRollback}>
              {t('action.rollback_clean')}
            </Button>
            <Button variant="primary" onClick={p.onResume}>
              {t('action.resume_clean')}
            </Button>
          </div>
        </section>
      )}
      <section class="card clean-card clean-normal" aria-labelledby="clean-normal-title">
        <CardIcon d={broom} />
        <h3 id="clean-normal-title">{t('clean.normal.title')}</h3>
        <p>{t('clean.normal.body')}</p>
        <Button variant={p.interrupted ? 'secondary' : 'primary'} onClick={p.onNormal}>
          {t('clean.normal.button')}
        </Button>
      </section>
      <section class="card clean-card clean-thorough" aria-labelledby="clean-thorough-title">
        <CardIcon d={padlock} />
        <h3 id="clean-thorough-title">{t('clean.thorough.title')}</h3>
        <p>{t('clean.thorough.body')}</p>
        <Button variant="secondary" onClick={p.onThorough}>
          {t('clean.thorough.button')}
        </Button>
      </section>
      <Disclosure label={t('common.advanced')}>
        <label class="clean-projects">
          <input
            type="checkbox"
            checked={p.projects}
            aria-describedby="clean-projects-hint"
            onChange={(e) => p.onProjects((e.currentTarget as HTMLInputElement).checked)}
          />
          <span>{t('clean.thorough.projects')}</span>
        </label>
        <p id="clean-projects-hint" class="hint">
          {t('clean.thorough.projects_hint')}
        </p>
      </Disclosure>
    </div>
  );
}
