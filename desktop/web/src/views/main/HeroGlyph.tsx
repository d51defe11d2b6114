// The hero's light glyph: a disc in the light's status colour with its mark.
// A new mark grows in while the old one shrinks away; the first draw is still.
// While no service answers, a question mark on the neutral disc: the app
// cannot see whether anything is blocked, so it claims no block.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../../hooks';
import { easeOut, useReducedMotion } from '../../motion';
import type { Light, Platform } from '../../types';

export type Glyph = Light | 'unknown';

const statusOf: Record<Glyph, string> = {
  protected: 'ok', needs_look: 'warn', blocked: 'error', off: 'off', allowed_temp: 'allow', unknown: 'off',
};

const markOf: Record<Glyph, string> = {
  protected: 'M23 37l9 9 18-19',
  needs_look: 'M36 20v19M36 50v1',
  blocked: 'M26 26l20 20M46 26L26 46',
  off: 'M27 34h18a2 2 0 0 1 2 2v13a2 2 0 0 1-2 2H27a2 2 0 0 1-2-2V36a2 2 0 0 1 2-2zM30 34v-7a6.5 6.5 0 0 1 12.6-2.2',
  allowed_temp: 'M26 20h20M26 52h20M28 20c0 9 16 11 16 16s-16 7-16 16M44 20c0 9-16 11-16 16s16 7 16 16',
  unknown: 'M28 28a8 8 0 1 1 11.5 7.2c-2.2 1.1-3.5 2.9-3.5 5.3v2.5M36 50v1',
};

const MARK_MS = 400;
const FADE_MS = 100;

const growKeys = [{ opacity: 0, transform: 'scale(0.7)' }, { opacity: 1, transform: 'scale(1)' }];
const fadeKeys = [{ opacity: 0 }, { opacity: 1 }];

const emphasisMs = (platform: Platform) => (platform === 'linux' ? 200 : 400);

function statusColour(light: Glyph): string {
  return getComputedStyle(document.documentElement).getPropertyValue(`--status-${statusOf[light]}`).trim();
}

function Mark({ light, markRef }: { light: Glyph; markRef?: (el: SVGGElement | null) => void }) {
  return (
    <g class={`hero-mark hero-mark-${light}`} ref={markRef} style={{ transformBox: 'fill-box', transformOrigin: 'center' }}>
      <path d={markOf[light]} fill="none" stroke="var(--status-glyph)" stroke-width="5" stroke-linecap="round" stroke-linejoin="round" />
    </g>
  );
}

export function HeroGlyph({ light }: { light: Glyph }) {
  const platform = useStore((d) => d.platform);
  const reduced = useReducedMotion();
  const [leaving, setLeaving] = useState<Glyph | null>(null);
  const drawn = useRef<Glyph | null>(null);
  const disc = useRef<SVGCircleElement>(null);
  const entering = useRef<SVGGElement | null>(null);
  const outgoing = useRef<SVGGElement | null>(null);
  const keys = reduced ? fadeKeys : growKeys;
  const options = { duration: reduced ? FADE_MS : MARK_MS, easing: easeOut };

  useLayoutEffect(() => {
    const previous = drawn.current;
    drawn.current = light;
    if (previous === null || previous === light) return;
    entering.current?.animate(keys, options);
    if (!reduced && disc.current) {
      const from = statusColour(previous);
      const to = statusColour(light);
      if (from && to) disc.current.animate([{ fill: from }, { fill: to }], { duration: emphasisMs(platform), easing: easeOut });
    }
    setLeaving(previous);
  }, [light]);

  // The old mark stays until its exit has run.
  useLayoutEffect(() => {
    if (leaving === null) return;
    const exit = outgoing.current?.animate([...keys].reverse(), { ...options, fill: 'forwards' });
    if (!exit) return setLeaving(null);
    exit.onfinish = () => setLeaving((now) => (now === leaving ? null : now));
    return () => {
      exit.onfinish = null;
    };
  }, [leaving]);

  return (
    <svg class={`hero-glyph hero-glyph-${light}`} width="72" height="72" viewBox="0 0 72 72" aria-hidden="true">
      <circle ref={disc} cx="36" cy="36" r="36" fill={`var(--status-${statusOf[light]})`} />
      {leaving !== null && leaving !== light && (
        <Mark key={`out-${leaving}`} light={leaving} markRef={(el) => (outgoing.current = el)} />
      )}
      <Mark key={light} light={light} markRef={(el) => (entering.current = el)} />
    </svg>
  );
}
