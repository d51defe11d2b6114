import { describe, expect, it } from 'vitest';
import { RequestGuard } from './guard';

describe('request guard', () => {
  it('keeps only the latest ticket of a channel, and channels apart', () => {
    const guard = new RequestGuard();
    const first = guard.begin('routes');
    const test = guard.begin('test');
    const second = guard.begin('routes');
    expect([guard.current(first), guard.current(second), guard.current(test)]).toEqual([false, true, true]);
  });

  it('drops every ticket while the view is no longer shown', () => {
    let shown = true;
    const guard = new RequestGuard(() => shown);
    const ticket = guard.begin('routes');
    shown = false;
    expect(guard.current(ticket)).toBe(false);
  });
});
