// The keyboard of a radio group drawn as buttons: one Tab stop (the choice
// last focused, else the checked one, else the first); the arrow keys move
// to the next or previous choice, wrapping, and pick it, Home and End to
// the first and the last.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';

const steps: Record<string, (at: number, n: number) => number> = {
  ArrowRight: (at, n) => (at + 1) % n,
  ArrowDown: (at, n) => (at + 1) % n,
  ArrowLeft: (at, n) => (at - 1 + n) % n,
  ArrowUp: (at, n) => (at - 1 + n) % n,
  Home: () => 0,
  End: (_, n) => n - 1,
};

export interface RadioProps {
  tabIndex: number;
  'data-choice': string;
  onFocus(): void;
  onKeyDown(e: JSX.TargetedKeyboardEvent<HTMLElement>): void;
}

export function useRadioGroup<T extends string>(ids: readonly T[], checked: T | null, pick: (id: T) => void): (id: T) => RadioProps {
  const [active, setActive] = useState<T | null>(null);
  const stop = active !== null && ids.includes(active) ? active : checked !== null && ids.includes(checked) ? checked : ids[0];
  return (id) => ({
    tabIndex: id === stop ? 0 : -1,
    'data-choice': id,
    onFocus: () => setActive(id),
    onKeyDown: (e) => {
      const step = steps[e.key];
      if (!step || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      const next = ids[step(ids.indexOf(id), ids.length)];
      setActive(next);
      const group = e.currentTarget.closest('[role="radiogroup"]');
      group?.querySelector<HTMLElement>(`[data-choice="${next}"]`)?.focus();
      pick(next);
    },
  });
}
