import { describe, expect, it } from 'vitest';
import { checkMessage, stateMessage } from './updateStatus';

describe('update status line', () => {
  // reason → text key; null: the check worked and found nothing newer.
  const reasons: Array<[string | null | undefined, string]> = [
    ['FETCH:CONNECT', 'settings.update_failed_fetch'],
    ['FETCH:HTTP_503', 'settings.update_failed_fetch'],
    ['MANIFEST_NOT_JSON', 'settings.update_failed_document'],
    ['UNSIGNED', 'settings.update_failed_signature'],
    ['BAD_SIGNATURE:unknown issuer k', 'settings.update_failed_signature'],
    ['FETCHED', 'settings.update_failed'],
    ['', 'settings.update_latest'],
    [null, 'settings.update_latest'],
    [undefined, 'settings.update_latest'],
  ];
  for (const [reason, key] of reasons) {
    it(`a check with reason ${JSON.stringify(reason)} says ${key}`, () => {
      expect(checkMessage({ available: false, version: null, reason }, '0.1.7').key).toBe(key);
      expect(stateMessage({ available: false, version: null, downloaded: false, reason }, '0.1.7').key).toBe(key);
    });
  }

  it('names the version found, downloaded or not, before any reason', () => {
    expect(checkMessage({ available: true, version: '1.0.0', reason: 'X' }, '0.1.7')).toEqual({
      key: 'settings.update_free_available', args: { version: '1.0.0' },
    });
    expect(stateMessage({ available: true, version: '1.0.0', downloaded: true }, '0.1.7')).toEqual({
      key: 'settings.update_pro_ready', args: { version: '1.0.0' },
    });
    expect(stateMessage(null, '0.1.7')).toEqual({ key: 'settings.update_latest', args: { version: '0.1.7' } });
  });
});
