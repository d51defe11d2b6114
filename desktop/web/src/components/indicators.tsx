// Small drawn indicators: progress ring and bar, level glyph, signal bars,
// stars and the inline reason line.
import type { Level } from '../display';

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function ProgressRing({ percent, size = 16 }: { percent?: number | null; size?: number }) {
  const r = 6.5;
  const circumference = 2 * Math.PI * r;
  const spinning = percent == null;
  const share = spinning ? 0.3 : clamp(percent / 100, 0.06, 1);
  return (
    <svg class={spinning ? 'ring ring-spin' : 'ring'} width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <circle class="ring-track" cx="8" cy="8" r={r} fill="none" stroke-width="2" />
      <circle
        class="ring-arc"
        cx="8"
        cy="8"
        r={r}
        fill="none"
        stroke-width="2"
        stroke-linecap="round"
        stroke-dasharray={`${share * circumference} ${circumference}`}
        transform="rotate(-90 8 8)"
      />
    </svg>
  );
}

export function ProgressBar({ percent, label }: { percent: number; label?: string }) {
  const value = clamp(Math.round(Number.isFinite(percent) ? percent : 0), 0, 100);
  return (
    <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} aria-label={label}>
      <div class="bar-fill" style={{ width: `${value}%` }} />
    </div>
  );
}

const marks: Record<Level, string> = {
  ok: 'M4.5 8.2l2.3 2.3 4.7-4.9',
  warn: 'M8 4.2v4.6M8 11.2v.4',
  error: 'M5.4 5.4l5.2 5.2M10.6 5.4l-5.2 5.2',
  off: 'M5 8h6',
};

// A rounded square of 6 px corners at any drawn size (the view box is 16).
const glyphCorner = (size: number) => Math.min(8, (6 * 16) / size);

export function LevelGlyph({ level, size = 16 }: { level: Level; size?: number }) {
  const rx = glyphCorner(size);
  return (
    <svg class={`glyph glyph-${level}`} width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
      <rect width="16" height="16" rx={rx} ry={rx} fill={`var(--status-${level})`} />
      <path d={marks[level]} fill="none" stroke="var(--status-glyph)" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}

export function SignalBars({ level }: { level: number }) {
  const heights = [5, 8, 11, 14];
  return (
    <svg class="signal" width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      {heights.map((h, i) => (
        <rect x={1 + i * 4.5} y={16 - h} width="3" height={h} rx="1" fill="currentColor" opacity={i < level ? 1 : 0.22} />
      ))}
    </svg>
  );
}

const starPath = 'M8 1.2l2 4.3 4.7.5-3.5 3.2 1 4.6L8 11.4 3.8 13.8l1-4.6L1.3 6l4.7-.5z';

// Score out of 100 as five stars in half steps.
export function starHalves(score: number): number {
  return clamp(Math.round((score / 20) * 2), 0, 10);
}

// Drawn only: whoever shows the stars names the count in its own label.
export function Stars({ score }: { score: number }) {
  const halves = starHalves(score);
  return (
    <span class="stars" aria-hidden="true">
      {[0, 1, 2, 3, 4].map((i) => {
        const fill = halves >= (i + 1) * 2 ? 'full' : halves === i * 2 + 1 ? 'half' : 'empty';
        return (
          <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
            <path d={starPath} fill="currentColor" opacity={fill === 'full' ? 1 : 0.22} />
            {fill === 'half' && <path d={starPath} fill="currentColor" style={{ clipPath: 'inset(0 50% 0 0)' }} />}
          </svg>
        );
      })}
    </span>
  );
}

// `quiet`: drawn only, for a reason that a LiveText announces instead.
export function InlineReason({ text, quiet = false }: { text: string; quiet?: boolean }) {
  return (
    <p class="reason type-caption" role={quiet ? undefined : 'status'} aria-hidden={quiet ? true : undefined}>
      <LevelGlyph level="warn" size={14} />
      <span>{text}</span>
    </p>
  );
}

// Text for screen readers only.
export function ScreenReaderText({ children, id }: { children?: string; id?: string }) {
  return <span class="sr-only" id={id}>{children}</span>;
}

// A live region that exists before its text does: screen readers announce a
// change of its text, which they mostly do not for a region inserted with
// its text already in it. Empty while there is nothing to say.
export function LiveText({ text, alert = false }: { text?: string | null; alert?: boolean }) {
  return <span class="sr-only" role={alert ? 'alert' : 'status'}>{text ?? ''}</span>;
}
