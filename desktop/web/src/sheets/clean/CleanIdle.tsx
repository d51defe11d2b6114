// The cleanup sheet at rest: the interrupted card when a cleanup was left
// unfinished, the normal and the thorough card, and the projects option.
import { Button, Disclosure } from '../../components/controls';
import { InlineReason, LevelGlyph } from '../../components/indicators';
import { useText } from '../../hooks';
import { Icon } from '../../components/icons';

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

export function CleanIdle(p: CleanIdleProps) {
  const t = useText();
  return (
    <div class="clean-idle">
      {p.error !== null && <InlineReason text={p.error} />}
      {p.interrupted && (
        <section class="card clean-card clean-interrupted" aria-labelledby="clean-interrupted-title">
          <LevelGlyph level="warn" size={20} />
          <h3 id="clean-interrupted-title" class="type-title">{t('clean.interrupted.title')}</h3>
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
        <span class="clean-card-icon"><Icon name="broom" size={24} /></span>
        <h3 id="clean-normal-title" class="type-title">{t('clean.normal.title')}</h3>
        <p>{t('clean.normal.body')}</p>
        <Button variant={p.interrupted ? 'secondary' : 'primary'} onClick={p.onNormal}>
          {t('clean.normal.button')}
        </Button>
      </section>
      <section class="card clean-card clean-thorough" aria-labelledby="clean-thorough-title">
        <span class="clean-card-icon"><Icon name="padlock" size={24} /></span>
        <h3 id="clean-thorough-title" class="type-title">{t('clean.thorough.title')}</h3>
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
        <p id="clean-projects-hint" class="hint type-caption">
          {t('clean.thorough.projects_hint')}
        </p>
      </Disclosure>
    </div>
  );
}
