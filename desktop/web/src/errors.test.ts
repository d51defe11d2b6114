import { describe, expect, it } from 'vitest';
import { errorKey, errorText, refusalKey, refusalText } from './errors';

describe('error text of a code', () => {
  const cases: Array<[string | null | undefined, string]> = [
    [undefined, 'common.failed'], [null, 'common.failed'], ['', 'common.failed'],
    ['TIMEOUT', 'common.timeout'], ['KEY_EXPIRED', 'err.KEY_EXPIRED'], ['CODE_INVALID', 'err.CODE_INVALID'],
    ['UNKNOWN', 'common.failed'], ['TASK_FAILED', 'common.failed'], ['IDENTITY_MISMATCH', 'common.failed'],
    ['Command Health.fix not found', 'common.failed'],
  ];
  for (const [code, key] of cases) it(String(code), () => expect(errorKey(code)).toBe(key));

  it('of a refusal names what the reader refused', () => {
    const cases: Array<[string | null, string | null | undefined, string]> = [
      ['PROXY_URL_INVALID', 'TUNNEL_TLS_INSECURE', 'err.TUNNEL_TLS_INSECURE'],
      ['KEY_INVALID_SIGNATURE', 'TUNNEL_WG_PEERS', 'err.TUNNEL_WG_PEERS'],
      ['KEY_NAME_INVALID', 'IDENTITY_DEVICE_MISMATCH', 'err.IDENTITY_DEVICE_MISMATCH'],
      ['KEY_INVALID_SIGNATURE', 'IDENTITY_HEADER_MISSING_EXIT', 'err.IDENTITY_HEADER_MISSING_EXIT'],
      ['KEY_INVALID_SIGNATURE', 'IDENTITY_HEADER_DUPLICATE_TARGETURL', 'err.IDENTITY_HEADER_DUPLICATE'],
      // no text of its own: the class's
      ['KEY_INVALID_SIGNATURE', 'IDENTITY_FORMAT_INVALID', 'err.KEY_INVALID_SIGNATURE'],
      ['CONFIG_INVALID', 'PORT_UNAVAILABLE', 'err.CONFIG_INVALID'],
      ['PROXY_UNREACHABLE', null, 'err.PROXY_UNREACHABLE'],
      [null, undefined, 'common.failed'],
    ];
    for (const [code, detail, key] of cases) expect(refusalKey(code, detail)).toBe(key);
    expect(refusalText('zh-CN', 'KEY_NAME_INVALID', 'IDENTITY_DEVICE_MISMATCH')).toContain('改过名字');
  });

  it('takes a detail with a text of its own, else the code', () => {
    expect(errorKey('DAEMON_NOT_RUNNING', undefined, 'NOT_ANSWERING')).toBe('err.DAEMON_NOT_RUNNING.NOT_ANSWERING');
    expect(errorKey('DAEMON_NOT_RUNNING', undefined, 'SOCKET_TIMEOUT')).toBe('err.DAEMON_NOT_RUNNING');
    expect(errorKey('UNKNOWN', undefined, 'NOT_ANSWERING')).toBe('common.failed');
    // A refused port names the ports the rules can hold.
    expect(errorText('en', 'CONFIG_INVALID', undefined, 'PORT_BELOW_1024_OR_ABOVE_65535')).toContain('1024 to 65535');
    expect(errorText('en', 'DAEMON_NOT_RUNNING', undefined, 'NOT_ANSWERING')).toBe(
      "The background service isn't answering, so this hasn't been done yet",
    );
  });

  it('is looked up in the language', () => {
    expect(errorText('en', 'TIMEOUT')).toBe('No response — please try again');
    expect(errorText('en', 'KEY_EXPIRED')).toBe("This file can't be used: it has expired");
  });
});
