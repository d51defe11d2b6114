import { describe, expect, it } from 'vitest';
import type { Surface, SurfaceDetails } from '../../types';
import { firstSurface, offersUseThis, shownRating } from './rules';

const surface = (id: Surface['id'], over: Partial<Surface> = {}): Surface =>
  ({ id, label: id, score: 70, band: 'medium', available: true, selected: false, live: true, ...over });
const details = (over: Partial<SurfaceDetails> = {}): SurfaceDetails =>
  ({ id: 'terminal', label: '', score: 90, band: 'high', live: true, dimensions: [], basis: '', ...over });
const all = [surface('terminal'), surface('remote'), surface('desktop')];

describe('surface sheet rules', () => {
  it.each([
    ['the asked surface', 'desktop', all, 'desktop'],
    ['an unknown ask falls to the first when none is selected', 'web', all, 'terminal'],
    ['the selected one', undefined, [surface('terminal'), surface('remote', { selected: true })], 'remote'],
    ['terminal without surfaces', undefined, [], 'terminal'],
  ])('first shown: %s', (_, asked, surfaces, expected) => {
    expect(firstSurface(asked, surfaces)).toBe(expected);
  });

  it.each([
    ['details win', details(), surface('terminal'), { score: 90, band: 'high', live: true }],
    ['state while no details', null, surface('terminal'), { score: 70, band: 'medium', live: true }],
    ['details without score keep the state score', details({ score: null, band: null }), surface('terminal'), { score: 70, band: 'medium', live: true }],
    ['either side not live', details(), surface('terminal', { live: false }), { score: 90, band: 'high', live: false }],
    ['nothing known', null, undefined, { score: null, band: null, live: true }],
  ])('rating: %s', (_, d, entry, expected) => {
    expect(shownRating(d, entry)).toEqual(expected);
  });

  it.each([
    [surface('terminal'), true],
    [surface('terminal', { selected: true }), false],
    [surface('terminal', { available: false }), false],
    [undefined, false],
  ])('offers use-this (%#)', (entry, expected) => {
    expect(offersUseThis(entry)).toBe(expected);
  });
});
