// Preact bindings of the store: a view reads the fields it needs and redraws
// when they change; t() looks texts up in the store's language.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { store as pageStore, type Store, type StoreData } from './store';
import { lookup, type TextArgs } from './texts';

export function useStore<T>(select: (data: StoreData) => T, store: Store = pageStore): T {
  const [, redraw] = useState(0);
  // The latest selector, so that one reading props sees their new values.
  const latest = useRef(select);
  latest.current = select;
  // Subscribed at once, so no change slips by before the next frame; a
  // change redraws only when the selected value changed.
  useLayoutEffect(() => {
    let seen = latest.current(store.get());
    return store.subscribe((data) => {
      const next = latest.current(data);
      if (!Object.is(next, seen)) {
        seen = next;
        redraw((n) => n + 1);
      }
    });
  }, [store]);
  return select(store.get());
}

export function useText(store: Store = pageStore): (key: string, args?: TextArgs) => string {
  const lang = useStore((d) => d.lang, store);
  return (key, args) => lookup(lang, key, args);
}

// Runs `fn` each time the window gains focus (and, with `visible`, each time
// the page becomes visible) while `active` holds. Listening starts right
// after the render, not a frame later.
export function useOnReturn(fn: () => void, active: boolean, visible = false): void {
  const latest = useRef(fn);
  latest.current = fn;
  useLayoutEffect(() => {
    if (!active) return;
    const focus = () => latest.current();
    const shown = () => {
      if (document.visibilityState === 'visible') latest.current();
    };
    window.addEventListener('focus', focus);
    if (visible) document.addEventListener('visibilitychange', shown);
    return () => {
      window.removeEventListener('focus', focus);
      if (visible) document.removeEventListener('visibilitychange', shown);
    };
  }, [active, visible]);
}

export interface Shown {
  // Whether the component is still shown: answers that come later are dropped.
  shown(): boolean;
  // Runs fn after ms, only while the component is still shown.
  later(fn: () => void, ms: number): void;
}

export function useShown(): Shown {
  const ref = useRef<{ open: boolean; timers: Set<ReturnType<typeof setTimeout>> } | null>(null);
  if (!ref.current) ref.current = { open: true, timers: new Set() };
  const own = ref.current;
  useLayoutEffect(() => {
    own.open = true;
    return () => {
      own.open = false;
      for (const timer of own.timers) clearTimeout(timer);
      own.timers.clear();
    };
  }, [own]);
  return {
    shown: () => own.open,
    later: (fn, ms) => {
      if (!own.open) return;
      const timer = setTimeout(() => {
        own.timers.delete(timer);
        if (own.open) fn();
      }, ms);
      own.timers.add(timer);
    },
  };
}
