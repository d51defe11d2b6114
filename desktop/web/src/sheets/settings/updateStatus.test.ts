import { describe, expect, it } from 'vitest';
import { applyRefusal, checkWasMade, offeredAction, stateMessage } from './updateStatus';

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
      expect(stateMessage({ available: false, version: null, reason }, '0.1.7').key).toBe(key);
      expect(stateMessage({ available: false, version: null, downloaded: false, reason }, '0.1.7').key).toBe(key);
    });
  }

  it('names the version found, downloaded or not, before any reason', () => {
    expect(stateMessage({ available: true, version: '1.0.0', reason: 'X' }, '0.1.7')).toEqual({
      key: 'settings.update_free_available', args: { version: '1.0.0' },
    });
    expect(stateMessage({ available: true, version: '1.0.0', downloaded: true }, '0.1.7')).toEqual({
      key: 'settings.update_pro_ready', args: { version: '1.0.0' },
    });
    expect(stateMessage(null, '0.1.7')).toEqual({ key: 'settings.update_latest', args: { version: '0.1.7' } });
  });

  it('names the server and its error status, and shows a time only for a check that was made', () => {
    expect(stateMessage({ available: false, reason: 'FETCH:HTTP_404', host: 'rel.example' }, '0.1.7')).toEqual({
      key: 'settings.update_failed_status', args: { host: 'rel.example', status: '404' },
    });
    // Each of these lines says no check was made: no time beside it.
    for (const none of ['FETCH:HTTP_404', 'FETCH:CONNECT', 'NOT_A_RELEASE', 'MANIFEST_NOT_JSON', 'UNSIGNED', 'BAD_SIGNATURE:bad signature', 'SOMETHING_NEW']) {
      expect(checkWasMade(none)).toBe(false);
    }
    for (const made of [null, undefined, '', 'NO_PACKAGE', 'REFUSED:UPDATE_NOT_NEWER', 'DOWNLOAD:CONNECT']) expect(checkWasMade(made)).toBe(true);
  });

  // Each release, as the state holds it after the check, a failed download
  // or a refused install: the line (with the host that failed) and the
  // button, which is the state's own offer.
  type Row = [string, { available: boolean; downloaded: boolean; version?: string | null; reason?: string | null; host?: string | null; offer: 'check' | 'get' | 'restart' }, string, object | undefined, string];
  const replies: Row[] = [
    ['no release', { available: false, downloaded: false, reason: 'NOT_A_RELEASE', host: 'rel.example', offer: 'check' }, 'settings.update_failed_not_release', { host: 'rel.example' }, 'check'],
    ['unsigned', { available: false, downloaded: false, reason: 'UNSIGNED', offer: 'check' }, 'settings.update_failed_signature', undefined, 'check'],
    ['update server down', { available: false, downloaded: false, reason: 'FETCH:CONNECT', host: 'rel.example', offer: 'check' }, 'settings.update_failed_fetch', { host: 'rel.example' }, 'check'],
    ['available, not downloaded', { available: true, downloaded: false, version: '9.9.9', offer: 'get' }, 'settings.update_free_available', { version: '9.9.9' }, 'get'],
    ['downloaded', { available: true, downloaded: true, version: '9.9.9', offer: 'restart' }, 'settings.update_pro_ready', { version: '9.9.9' }, 'restart'],
    ['no macOS package', { available: false, downloaded: false, version: '9.9.9', reason: 'NO_PACKAGE', offer: 'check' }, 'settings.update_no_package', { version: '9.9.9' }, 'check'],
    ['package host down', { available: true, downloaded: false, version: '9.9.9', reason: 'DOWNLOAD:CONNECT', host: 'dl.example', offer: 'get' }, 'settings.update_download_failed', { host: 'dl.example' }, 'get'],
    ['package host errs', { available: true, downloaded: false, version: '9.9.9', reason: 'DOWNLOAD:HTTP_404', host: 'dl.example', offer: 'get' }, 'settings.update_download_status', { host: 'dl.example', status: '404' }, 'get'],
    ['package damaged', { available: true, downloaded: false, version: '9.9.9', reason: 'DOWNLOAD:HASH_MISMATCH', host: 'dl.example', offer: 'get' }, 'settings.update_refused_damaged', undefined, 'get'],
    ['package not kept here', { available: true, downloaded: false, version: '9.9.9', reason: 'DOWNLOAD:WRITE:no space left', host: 'dl.example', offer: 'get' }, 'settings.update_download_local', undefined, 'get'],
    ['superseded after download', { available: false, downloaded: false, reason: 'REFUSED:UPDATE_SUPERSEDED', offer: 'check' }, 'settings.update_refused_older', undefined, 'check'],
    ['untrusted', { available: false, downloaded: false, reason: 'REFUSED:UPDATE_UNTRUSTED_SIGNER', offer: 'check' }, 'settings.update_refused_signer', undefined, 'check'],
  ];
  for (const [what, u, key, args, action] of replies) {
    it(`${what}: says ${key} and offers ${action}`, () => {
      const update = { version: null, ...u };
      expect(stateMessage(update, '0.1.7')).toEqual(args === undefined ? { key } : { key, args });
      expect(offeredAction(update)).toBe(action);
    });
  }

  it('offers only what the state offers', () => {
    expect(offeredAction(null)).toBe('check');
    expect(offeredAction({ available: true, downloaded: true, version: '9.9.9' })).toBe('check');
    expect(offeredAction({ available: true, downloaded: false, version: '9.9.9', offer: 'get' })).toBe('get');
  });

  it('names the host of a failed download, and why an install cannot be had', () => {
    expect(applyRefusal({ ok: false, error_code: 'UPDATE_DOWNLOAD_FAILED', detail: 'CONNECT', host: 'dl.example' })).toEqual({
      key: 'settings.update_download_failed', args: { host: 'dl.example' },
    });
    expect(applyRefusal({ ok: false, error_code: 'UPDATE_DOWNLOAD_FAILED', detail: 'HTTP_503', host: 'dl.example' })).toEqual({
      key: 'settings.update_download_status', args: { host: 'dl.example', status: '503' },
    });
    expect(applyRefusal({ ok: false, error_code: 'UPDATE_UNAVAILABLE', detail: 'FETCH:TIMEOUT', host: 'rel.example' })).toEqual({
      key: 'settings.update_failed_fetch', args: { host: 'rel.example' },
    });
    expect(applyRefusal({ ok: false, error_code: 'UPDATE_UNAVAILABLE', detail: 'REFUSED:UPDATE_SUPERSEDED' }).key).toBe('settings.update_refused_older');
  });

  it('words a refused install by its reason', () => {
    const cases: Array<[object, string]> = [
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'HASH_MISMATCH' }, 'settings.update_refused_damaged'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_HASH_MISMATCH' }, 'settings.update_refused_damaged'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_NOT_NEWER' }, 'settings.update_refused_older'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID', detail: 'UPDATE_UNTRUSTED_SIGNER' }, 'settings.update_refused_signer'],
      [{ ok: false, error_code: 'UPDATE_SIGNATURE_INVALID' }, 'err.UPDATE_SIGNATURE_INVALID'],
      [{ ok: false, error_code: 'OFFLINE', detail: 'FILE:entity not found' }, 'err.OFFLINE'],
    ];
    for (const [answer, key] of cases) expect(applyRefusal(answer).key).toBe(key);
  });
});
