import { describe, expect, it } from 'vitest';
import { Store } from './store';

describe('store', () => {
  it('replaces the open sheet and dialog and closes them', () => {
    const store = new Store();
    store.openSheet('health', { depth: 'quick' });
    store.openSheet('exit');
    store.openDialog('confirm_off');
    expect(store.get().sheet).toEqual({ id: 'exit', props: {} });
    expect(store.get().dialog).toEqual({ id: 'confirm_off', props: {} });
    store.closeDialog();
    expect(store.get().sheet?.id).toBe('exit');
    store.closeSheet();
    expect(store.get().sheet).toBeNull();
  });

  it('keeps progress per operation', () => {
    const store = new Store();
    store.setProgress({ op: 'a', percent: 1, text: '' });
    store.setProgress({ op: 'b', percent: 2, text: '' });
    store.setProgress({ op: 'a', percent: 3, text: '' });
    expect(store.get().progress).toEqual({ a: { op: 'a', percent: 3, text: '' }, b: { op: 'b', percent: 2, text: '' } });
    store.clearProgress('a');
    expect(Object.keys(store.get().progress)).toEqual(['b']);
  });

  it('tells listeners the previous data', () => {
    const store = new Store();
    const seen: string[] = [];
    store.subscribe((d, p) => seen.push(`${p.lang}->${d.lang}`));
    store.set({ lang: 'en' });
    expect(seen).toEqual(['zh-CN->en']);
  });
});
