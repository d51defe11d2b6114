// A sheet or dialog layer: shows the store's current record and keeps one
// that was closed or replaced, inert, until its exit motion has ended.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { animateOut, type MotionName } from '../motion';

interface Item<T> {
  key: number;
  record: T;
  leaving: boolean;
}

// Plays the exit of every moving element inside, then reports.
function Leaving({ leaving, onGone, children }: { leaving: boolean; onGone: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!leaving || !ref.current) return;
    const moving = Array.from(ref.current.querySelectorAll<HTMLElement>('[data-motion]'));
    void Promise.all(moving.map((el) => animateOut(el, el.dataset.motion as MotionName))).then(onGone);
  }, [leaving]);
  return (
    <div class="layer-item" ref={ref} inert={leaving} aria-hidden={leaving ? true : undefined} data-leaving={leaving ? '' : undefined}>
      {children}
    </div>
  );
}

export function Layer<T extends object>({ current, render }: { current: T | null; render: (record: T) => ComponentChildren }) {
  const items = useRef<Item<T>[]>([]);
  const last = useRef<T | null>(null);
  const next = useRef(0);
  const [, redraw] = useState(0);
  // Derived during render so that the new record and the leaving one show
  // in the same frame.
  if (current !== last.current) {
    last.current = current;
    items.current = items.current.map((item) => (item.leaving ? item : { ...item, leaving: true }));
    if (current) items.current = [...items.current, { key: ++next.current, record: current, leaving: false }];
  }
  const gone = (key: number) => {
    items.current = items.current.filter((item) => item.key !== key);
    redraw((n) => n + 1);
  };
  return (
    <>
      {items.current.map((item) => (
        <Leaving key={item.key} leaving={item.leaving} onGone={() => gone(item.key)}>
          {render(item.record)}
        </Leaving>
      ))}
    </>
  );
}
