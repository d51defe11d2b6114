import { describe, expect, it } from 'vitest';
import { easeIn, easeOut, motionFor, type Direction, type MotionName } from './motion';
import type { Platform } from './types';

describe('motionFor', () => {
  const cases: [MotionName, Direction, Platform, boolean, number, string, string][] = [
    // name, direction, platform, reduced, duration, easing, first keyframe transform
    ['sheet', 'in', 'macos', false, 250, easeOut, 'translateY(560px)'],
    ['sheet', 'out', 'macos', false, 150, easeIn, 'translateY(0)'],
    ['sheet', 'in', 'windows', false, 250, easeOut, 'translateY(24px)'],
    ['sheet', 'in', 'linux', false, 200, easeOut, 'translateY(24px)'],
    ['sheet', 'out', 'linux', false, 150, easeIn, 'translateY(0)'],
    ['dialog', 'in', 'linux', false, 250, easeOut, 'scale(0.96)'],
    ['step', 'out', 'macos', false, 250, easeOut, 'translateX(0)'],
    // Reduced motion wins over every platform value and drops the movement.
    ['sheet', 'in', 'macos', true, 100, 'linear', ''],
    ['sheet', 'in', 'linux', true, 100, 'linear', ''],
    ['dialog', 'out', 'windows', true, 100, 'linear', ''],
    ['step', 'in', 'macos', true, 100, 'linear', ''],
  ];
  it.each(cases)('%s %s on %s (reduced %s)', (name, dir, platform, reduced, duration, easing, transform) => {
    const m = motionFor(name, dir, platform, reduced);
    expect(m.duration).toBe(duration);
    expect(m.easing).toBe(easing);
    expect(m.keyframes[0].transform ?? '').toBe(transform);
  });

  it('ends where the element rests after entering and fades out when leaving', () => {
    for (const p of ['macos', 'windows', 'linux'] as Platform[]) {
      const enter = motionFor('sheet', 'in', p, false).keyframes;
      expect(enter[enter.length - 1].transform).toBe('translateY(0)');
      const leave = motionFor('dialog', 'out', p, false).keyframes;
      expect(leave[leave.length - 1].opacity).toBe(0);
    }
  });
});
