import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { call, CommandError, normalise, timeoutOf } from './command';

describe('refusal normalisation', () => {
  const cases: Array<[string, unknown, string]> = [
    ['object with a code', { code: 'KEY_EXPIRED', detail: 'x' }, 'KEY_EXPIRED'],
    ['object with a numeric code', { code: 7 }, '7'],
    ['plain text', 'Command Health.fix not found', 'Command Health.fix not found'],
    ['Error', new Error('boom'), 'UNKNOWN'],
    ['number', 42, 'UNKNOWN'],
    ['null', null, 'UNKNOWN'],
    ['a failure with a code', new CommandError('TIMEOUT'), 'TIMEOUT'],
  ];
  for (const [name, refusal, code] of cases) it(name, () => expect(normalise(refusal).code).toBe(code));

  it('keeps the message of anything else', () => {
    expect(normalise(new Error('boom')).message).toBe('boom');
    expect(normalise(42).message).toBe('42');
  });
  it('keeps the detail of an error value', () => expect(normalise({ code: 'A', detail: 'why' }).detail).toBe('why'));
});

describe('time-outs', () => {
  const cases: Array<[string, number]> = [
    ['state.get', 30_000], ['settings.set', 30_000], ['protect.on', 300_000], ['exit.reconnect', 300_000],
    ['health.fix', 300_000], ['protect.off', 300_000], ['protect.resume', 300_000], ['diag.export', 300_000],
    ['update.check', 300_000], ['Health.fix', 30_000],
  ];
  for (const [name, ms] of cases) it(name, () => expect(timeoutOf(name)).toBe(ms));
});

describe('command call', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('passes the name and an empty object when no arguments are given', async () => {
    const via = vi.fn(async () => 'done');
    await expect(call('state.get', undefined, via)).resolves.toBe('done');
    expect(via).toHaveBeenCalledWith('state.get', {});
  });

  it('normalises a refusal', async () => {
    await expect(call('x', {}, () => Promise.reject({ code: 'TASK_FAILED' }))).rejects.toMatchObject({ code: 'TASK_FAILED' });
    await expect(call('x', {}, () => { throw 'IPC unavailable'; })).rejects.toMatchObject({ code: 'IPC unavailable' });
  });

  it('fails with TIMEOUT at its time-out and ignores the late answer', async () => {
    let answer: (v: unknown) => void = () => {};
    const held = () => new Promise((resolve) => (answer = resolve));
    const outcome = call('state.get', {}, held).then((v) => ({ v }), (e) => ({ e }));
    await vi.advanceTimersByTimeAsync(29_999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    answer('late');
    const result = (await outcome) as { e?: CommandError };
    expect(result.e?.code).toBe('TIMEOUT');
  });

  it('waits five minutes for a long command', async () => {
    const outcome = call('health.fix', {}, () => new Promise(() => {})).catch((e: CommandError) => e.code);
    let code: string | undefined;
    void outcome.then((c) => (code = c as string));
    await vi.advanceTimersByTimeAsync(299_999);
    expect(code).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(code).toBe('TIMEOUT');
  });
});
