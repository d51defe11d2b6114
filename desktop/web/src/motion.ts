// Motion: reduced-motion detection and the entry and exit movements of the
// animated elements, by platform, played with the Web Animations API.
import { useEffect, useState } from 'preact/hooks';
import { rootElement } from './root';
import type { Platform } from './types';

const query = '(prefers-reduced-motion: reduce)';

export function reducedMotion(): boolean {
  const root = rootElement();
  if (root?.classList.contains('reduce-motion')) return true;
  return typeof matchMedia === 'function' && matchMedia(query).matches;
}

export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(reducedMotion);
  useEffect(() => {
    const update = () => setReduced(reducedMotion());
    const media = typeof matchMedia === 'function' ? matchMedia(query) : null;
    media?.addEventListener('change', update);
    const root = rootElement();
    const observer = root ? new MutationObserver(update) : null;
    if (root) observer?.observe(root, { attributes: true, attributeFilter: ['class'] });
    return () => {
      media?.removeEventListener('change', update);
      observer?.disconnect();
    };
  }, []);
  return reduced;
}

export const easeOut = 'cubic-bezier(0.16, 1, 0.3, 1)';
export const easeIn = 'cubic-bezier(0.7, 0, 0.84, 0)';

// The animated elements: the sheet, the dialog box, a scrim, and a body that
// gives way to the next one (an onboarding step).
export type MotionName = 'sheet' | 'dialog' | 'scrim' | 'step';
export type Direction = 'in' | 'out';

export interface Motion {
  keyframes: Keyframe[];
  duration: number; // milliseconds
  easing: string;
}

type Rule = (platform: Platform) => Motion;

const fadeIn: Keyframe[] = [{ opacity: 0 }, { opacity: 1 }];
const fadeOut: Keyframe[] = [{ opacity: 1 }, { opacity: 0 }];

// A sheet on macOS travels the window's full height; elsewhere it rises or
// sinks a little while fading.
const rules: Record<MotionName, Record<Direction, Rule>> = {
  sheet: {
    in: (p) =>
      p === 'macos'
        ? { keyframes: [{ transform: 'translateY(560px)' }, { transform: 'translateY(0)' }], duration: 250, easing: easeOut }
        : {
            keyframes: [
              { opacity: 0, transform: 'translateY(24px)' },
              { opacity: 1, transform: 'translateY(0)' },
            ],
            duration: p === 'linux' ? 200 : 250,
            easing: easeOut,
          },
    out: (p) =>
      p === 'macos'
        ? { keyframes: [{ transform: 'translateY(0)' }, { transform: 'translateY(560px)' }], duration: 150, easing: easeIn }
        : {
            keyframes: [
              { opacity: 1, transform: 'translateY(0)' },
              { opacity: 0, transform: 'translateY(24px)' },
            ],
            duration: 150,
            easing: easeIn,
          },
  },
  dialog: {
    in: () => ({
      keyframes: [
        { opacity: 0, transform: 'scale(0.96)' },
        { opacity: 1, transform: 'scale(1)' },
      ],
      duration: 250,
      easing: easeOut,
    }),
    out: () => ({ keyframes: fadeOut, duration: 150, easing: easeIn }),
  },
  scrim: {
    in: () => ({ keyframes: fadeIn, duration: 150, easing: 'linear' }),
    out: () => ({ keyframes: fadeOut, duration: 150, easing: 'linear' }),
  },
  step: {
    in: () => ({
      keyframes: [
        { opacity: 0, transform: 'translateX(24px)' },
        { opacity: 1, transform: 'translateX(0)' },
      ],
      duration: 250,
      easing: easeOut,
    }),
    out: () => ({
      keyframes: [
        { opacity: 1, transform: 'translateX(0)' },
        { opacity: 0, transform: 'translateX(-24px)' },
      ],
      duration: 250,
      easing: easeOut,
    }),
  },
};

// With reduced motion every movement is a plain fade of 0.1 s.
export function motionFor(name: MotionName, direction: Direction, platform: Platform, reduced: boolean): Motion {
  if (reduced) return { keyframes: direction === 'in' ? fadeIn : fadeOut, duration: 100, easing: 'linear' };
  return rules[name][direction](platform);
}

// The platform class the boot put on the root element.
export function currentPlatform(): Platform {
  const root = rootElement();
  if (root?.classList.contains('platform-windows')) return 'windows';
  if (root?.classList.contains('platform-linux')) return 'linux';
  return 'macos';
}

function play(el: Element, name: MotionName, direction: Direction, platform?: Platform): Animation | null {
  if (typeof (el as HTMLElement).animate !== 'function') return null;
  const m = motionFor(name, direction, platform ?? currentPlatform(), reducedMotion());
  // An exit holds its last frame so the element does not flash back before
  // it is removed.
  return el.animate(m.keyframes, { duration: m.duration, easing: m.easing, fill: direction === 'out' ? 'forwards' : 'none' });
}

export function animateIn(el: Element | null, name: MotionName, platform?: Platform): Animation | null {
  return el ? play(el, name, 'in', platform) : null;
}

// Resolves when the exit has ended (at once where nothing can animate), so
// the caller can remove the element then.
export function animateOut(el: Element | null, name: MotionName, platform?: Platform): Promise<void> {
  const animation = el ? play(el, name, 'out', platform) : null;
  if (!animation) return Promise.resolve();
  return new Promise((resolve) => {
    animation.addEventListener('finish', () => resolve(), { once: true });
    animation.addEventListener('cancel', () => resolve(), { once: true });
  });
}
