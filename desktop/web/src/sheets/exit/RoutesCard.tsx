// The connections card: each route the engine can use, its speed and latency.
import { LevelGlyph } from '../../components/indicators';
import { useText } from '../../hooks';
import type { RouteRow } from '../../types';

export function RoutesCard({ rows }: { rows: RouteRow[] | null }) {
  const t = useText();
  return (
    <section class="card routes-card" data-testid="routes-card">
      <h3 class="card-title">{t('exit.routes.title')}</h3>
      {!rows || rows.length === 0 ? (
        <p class="caption routes-empty">{t('exit.routes.empty')}</p>
      ) : (
        <ul class="routes-list">
          {rows.map((row) => (
            <li class={row.current ? 'route-row current' : 'route-row'} aria-current={row.current ? true : undefined} key={row.route}>
              <span role="img" aria-label={t(row.reliable ? 'exit.routes.reliable' : 'exit.routes.unreliable')}>
                <LevelGlyph level={row.reliable ? 'ok' : 'off'} />
              </span>
              <span class="route-name">{t(`route.${row.route}`)}</span>
              {row.current && <span class="badge type-caption-strong">{t('exit.routes.current')}</span>}
              <span class="route-speed type-caption">
                {row.reliable ? t('exit.routes.speed', { kbps: row.kbps_up }) : t('exit.routes.unreliable')}
              </span>
              <span class="route-latency type-caption">{row.reliable ? t('exit.routes.latency', { ms: row.latency_ms }) : '—'}</span>
            </li>
          ))}
        </ul>
      )}
      {rows && rows.length > 0 && <p class="caption routes-auto">{t('exit.routes.auto')}</p>}
    </section>
  );
}
