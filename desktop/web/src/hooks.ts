// Preact bindings of the store: a view reads the fields it needs and redraws
// when they change; t() looks texts up in the store's language.
import { useLayoutEffect, useState } from 'preact/hooks';
import { store as pageStore, type Store, type StoreData } from './store';
import { lookup, type TextArgs } from './texts';

export function useStore<T>(select: (data: StoreData) => T, store: Store = pageStore): T {
  const [value, setValue] = useState(() => select(store.get()));
  // Subscribed at once, so no change slips by before the next frame.
  useLayoutEffect(() => {
    setValue(() => select(store.get()));
    return store.subscribe((data) => setValue(() => select(data)));
  }, [store]);
  return value;
}

export function useText(store: Store = pageStore): (key: string, args?: TextArgs) => string {
  const lang = useStore((d) => d.lang, store);
  return (key, args) => lookup(lang, key, args);
}
