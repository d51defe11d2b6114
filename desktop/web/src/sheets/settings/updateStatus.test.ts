import { describe, expect, it } from 'vitest';
import { applyRefusalKey, checkMessage, checkWasMade, offeredAction, stateMessage } from './updateStatus';

describe('update status line', () => {
  // reason → text key; null: the check worked and found nothing newer.
  const reasons: Array<[string | null | undefined, string]> = [
    ['FETCH:CONNECT', 'settings.update_failed_fetch'],
    ['FETCH:HTTP_503', 'settings.update_failed_status'],
    ['FETCH:HTTP_404', 'settings.update_failed_status'],
    ['MANIFEST_NOT_JSON', 'settings.update_failed_document'],
    ['NOT_A_RELEASE', 'settings.update_failed_not_release'],
    ['REFUSED:UPDATE_NOT_NEWER', 'settings.update_refused_older'],
    ['REFUSED:UPDATE_SUPERSEDED', 'settings.update_refused_older'],
    ['REFUSED:UPDATE_UNTRUSTED_SIGNER', 'settings.update_refused_signer'],
    ['REFUSED:UPDATE_MANIFEST_INVALID', 'settings.update_refused_document'],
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

  it('names the server\'s error status, and shows a time only for a check that was made', () => {
    expect(checkMessage({ available: false, reason: 'FETCH:HTTP_404' }, '0.1.7')).toEqual({
      key: 'settings.update_failed_status', args: { status: '404' },
    });
    expect(checkWasMade('FETCH:HTTP_404')).toBe(false);
    expect(checkWasMade('FETCH:CONNECT')).toBe(false);
    for (const made of [null, undefined, 'NOT_A_RELEASE', 'UNSIGNED', 'REFUSED:UPDATE_NOT_NEWER']) expect(checkWasMade(made)).toBe(true);
  });

  // Each release reply, as the state holds it after the check and after a
  // refused install: the line's key and the button the row offers.
  const replies: Array<[string, { available: boolean; downloaded: boolean; reason?: string | null }, string, string]> = [
    ['no release', { available: false, downloaded: false, reason: 'NOT_A_RELEASE' }, 'settings.update_failed_not_release', 'check'],
    ['unsigned', { available: false, downloaded: false, reason: 'UNSIGNED' }, 'settings.update_failed_signature', 'check'],
    ['404', { available: false, downloaded: false, reason: 'FETCH:HTTP_404' }, 'settings.update_failed_status', 'check'],
    ['available, not downloaded', { available: true, downloaded: false }, 'settings.update_free_available', 'get'],
    ['downloaded', { available: true, downloaded: true }, 'settings.update_pro_ready', 'restart'],
    ['tampered package dropped', { available: true, downloaded: false }, 'settings.update_free_available', 'get'],
    ['older', { available: false, downloaded: false, reason: 'REFUSED:UPDATE_SUPERSEDED' }, 'settings.update_refused_older', 'check'],
    ['untrusted', { available: false, downloaded: false, reason: 'REFUSED:UPDATE_UNTRUSTED_SIGNER' }, 'settings.update_refused_signer', 'check'],
  ];
  for (const [what, u, key, action] of replies) {
    it(`${what}: says ${key} and offers ${action}`, () => {
      const update = { version: u.available ? '9.9.9' : null, ...u };
      expect(stateMessage(update, '0.1.7').key).toBe(key);
      expect(offeredAction(update)).toBe(action);
    });
  }

  it('words a refused install by its reason', () => {
    const cases: Array<[object, string]> = [
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'HASH_MISMATCH' }, 'settings.update_refused_damaged'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_HASH_MISMATCH' }, 'settings.update_refused_damaged'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_NOT_NEWER' }, 'settings.update_refused_older'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_UNTRUSTED_SIGNER' }, 'settings.update_refused_signer'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID' }, 'err.UPDATE_SIGNATURE_INVALID'],
      [{ ok: false, error_code: 'OFFLINE', detail: 'FILE:entity not found' }, 'err.OFFLINE'],
    ];
    for (const [answer, key] of cases) expect(applyRefusalKey(answer)).toBe(key);
  });
});
