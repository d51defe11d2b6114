import { describe, expect, it } from 'vitest';
import { errorKey, errorText } from './errors';

describe('error text of a code', () => {
  const cases: Array<[string | null | undefined, string]> = [
    [undefined, 'common.failed'], [null, 'common.failed'], ['', 'common.failed'],
    ['TIMEOUT', 'common.timeout'], ['KEY_EXPIRED', 'err.KEY_EXPIRED'], ['CODE_INVALID', 'err.CODE_INVALID'],
    ['UNKNOWN', 'common.failed'], ['TASK_FAILED', 'common.failed'], ['IDENTITY_MISMATCH', 'common.failed'],
    ['Command Health.fix not found', 'common.failed'],
  ];
  for (const [code, key] of cases) it(String(code), () => expect(errorKey(code)).toBe(key));

  it('takes a detail with a text of its own, else the code', () => {
    expect(errorKey('DAEMON_NOT_RUNNING', undefined, 'NOT_ANSWERING')).toBe('err.DAEMON_NOT_RUNNING.NOT_ANSWERING');
    expect(errorKey('DAEMON_NOT_RUNNING', undefined, 'SOCKET_TIMEOUT')).toBe('err.DAEMON_NOT_RUNNING');
    expect(errorKey('UNKNOWN', undefined, 'NOT_ANSWERING')).toBe('common.failed');
    expect(errorText('en', 'DAEMON_NOT_RUNNING', undefined, 'NOT_ANSWERING')).toBe(
      "The background service isn't answering, so isolation can't start now",
    );
  });

  it('is looked up in the language', () => {
    expect(errorText('en', 'TIMEOUT')).toBe('No response — please try again');
    expect(errorText('en', 'KEY_EXPIRED')).toBe("This file can't be used: it has expired");
  });
});
