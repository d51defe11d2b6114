// The surface sheet's rules: which surface shows first, the score and band
// it shows (the details' over the state's), and when it offers to switch.
import { currentSurface } from '../../display';
import type { Band, Surface, SurfaceDetails, SurfaceId } from '../../types';

export const SURFACE_IDS: readonly SurfaceId[] = ['terminal', 'remote', 'desktop'];

export function isSurfaceId(value: unknown): value is SurfaceId {
  return typeof value === 'string' && (SURFACE_IDS as readonly string[]).includes(value);
}

export function firstSurface(asked: unknown, surfaces: Surface[] | null | undefined): SurfaceId {
  if (isSurfaceId(asked)) return asked;
  const current = currentSurface(surfaces)?.id;
  return isSurfaceId(current) ? current : 'terminal';
}

export interface ShownRating {
  score: number | null;
  band: Band | null;
  live: boolean;
}

export function shownRating(details: SurfaceDetails | null, entry: Surface | undefined): ShownRating {
  const score = typeof details?.score === 'number' ? details.score : typeof entry?.score === 'number' ? entry.score : null;
  const band = details?.band ?? entry?.band ?? null;
  const live = details?.live !== false && entry?.live !== false;
  return { score, band, live };
}

// "Use this way" shows for a listed surface that is usable and not in use.
export function offersUseThis(entry: Surface | undefined): boolean {
  return !!entry && !entry.selected && entry.available !== false;
}

export const surfaceIcon = { terminal: 'terminal', remote: 'globe', desktop: 'monitor' } as const;
