// The update row's status line: what the last check found, or why nothing
// can be installed. "Latest version" stands only for a check that succeeded.
import type { TextArgs } from '../../texts';
import type { Update } from '../../types';
import { errorKey } from '../../errors';

export interface UpdateMessage {
  key: string;
  args?: TextArgs;
}

// Why a release could not be installed, by the reason the download or the
// daemon named: a damaged package (downloaded again on the next try), or a
// release that can never install.
const refusalKeys: Record<string, string> = {
  HASH_MISMATCH: 'settings.update_refused_damaged',
  SIZE_MISMATCH: 'settings.update_refused_damaged',
  UPDATE_HASH_MISMATCH: 'settings.update_refused_damaged',
  UPDATE_SIZE_MISMATCH: 'settings.update_refused_damaged',
  UPDATE_PATH_INVALID: 'settings.update_refused_damaged',
  UPDATE_NOT_NEWER: 'settings.update_refused_older',
  UPDATE_SUPERSEDED: 'settings.update_refused_older',
  UPDATE_UNTRUSTED_SIGNER: 'settings.update_refused_signer',
  UPDATE_MANIFEST_INVALID: 'settings.update_refused_document',
  UPDATE_NO_ARTIFACT: 'settings.update_refused_document',
};

function refusalKey(detail: string): string | null {
  return Object.prototype.hasOwnProperty.call(refusalKeys, detail) ? refusalKeys[detail] : null;
}

// The download's failure, with the host that failed: one that did not
// answer or answered with an error, or a package this Mac could not keep.
function failedDownload(error: string, host: string): UpdateMessage {
  if (error === 'HASH_MISMATCH' || error === 'SIZE_MISMATCH' || error === 'TOO_LARGE') return { key: 'settings.update_refused_damaged' };
  if (error.startsWith('HTTP_')) return { key: 'settings.update_download_status', args: { host, status: error.slice('HTTP_'.length) } };
  if (/^(DIR|WRITE|RENAME):/.test(error) || error === 'HASH') return { key: 'settings.update_download_local' };
  return { key: 'settings.update_download_failed', args: { host } };
}

// Why nothing can be installed now, by the family of the reason the state or
// an answer gives, with the host that failed and the release's version.
export function failedCheck(reason: string, host?: string | null, version?: string | null): UpdateMessage {
  const at = host ?? '';
  if (reason.startsWith('FETCH:HTTP_')) return { key: 'settings.update_failed_status', args: { host: at, status: reason.slice('FETCH:HTTP_'.length) } };
  if (reason.startsWith('FETCH:')) return { key: 'settings.update_failed_fetch', args: { host: at } };
  if (reason.startsWith('DOWNLOAD:')) return failedDownload(reason.slice('DOWNLOAD:'.length), at);
  if (reason === 'NO_PACKAGE') return { key: 'settings.update_no_package', args: { version: version ?? '' } };
  if (reason === 'MANIFEST_NOT_JSON') return { key: 'settings.update_failed_document', args: { host: at } };
  if (reason === 'NOT_A_RELEASE') return { key: 'settings.update_failed_not_release', args: { host: at } };
  if (reason === 'UNSIGNED' || reason.startsWith('BAD_SIGNATURE:')) return { key: 'settings.update_failed_signature' };
  if (reason.startsWith('REFUSED:')) return { key: refusalKey(reason.slice('REFUSED:'.length)) ?? 'settings.update_refused_document' };
  return { key: 'settings.update_failed' };
}

// Whether the check that left this reason reached a verified answer: one
// that found all well, a release without a package, a refused release, or a
// release whose download failed. Every other reason's line says no check
// was made, so it shows no time.
export function checkWasMade(reason: string | null | undefined): boolean {
  if (typeof reason !== 'string' || reason === '') return true;
  return reason === 'NO_PACKAGE' || reason.startsWith('REFUSED:') || reason.startsWith('DOWNLOAD:');
}

export interface CheckAnswer {
  available?: boolean;
  version?: string | null;
  reason?: string | null;
  host?: string | null;
}

// The line for an update state or the answer of a finished `update.check`: a
// downloaded release, one whose download failed, one to get, or why nothing
// can be installed.
export function stateMessage(update: (CheckAnswer & { downloaded?: boolean }) | null | undefined, version: string): UpdateMessage {
  const reason = typeof update?.reason === 'string' && update.reason !== '' ? update.reason : null;
  if (update?.available === true) {
    if (update.downloaded === true) return { key: 'settings.update_pro_ready', args: { version: update.version ?? '' } };
    if (reason?.startsWith('DOWNLOAD:')) return failedCheck(reason, update.host);
    return { key: 'settings.update_free_available', args: { version: update.version ?? '' } };
  }
  if (reason !== null) return failedCheck(reason, update?.host, update?.version);
  return { key: 'settings.update_latest', args: { version } };
}

// The row's button for the state, as the backend's one rule for every view
// names it: restart into a downloaded package, fetch and install an
// available one, or check.
export type UpdateAction = 'restart' | 'get' | 'check';

export function offeredAction(update: Update | null): UpdateAction {
  const offer = update?.offer;
  return offer === 'restart' || offer === 'get' ? offer : 'check';
}

export interface ApplyAnswer {
  ok?: boolean;
  error_code?: string | null;
  detail?: string | null;
  host?: string | null;
}

// The message of a refused `update.apply`: a failed download with the host
// that failed, the refusal's own reason where it names one, else the code's
// text.
export function applyRefusal(answer: ApplyAnswer): UpdateMessage {
  const detail = typeof answer.detail === 'string' ? answer.detail : null;
  if (detail !== null) {
    if (answer.error_code === 'UPDATE_DOWNLOAD_FAILED') return failedCheck(`DOWNLOAD:${detail}`, answer.host);
    if (answer.error_code === 'UPDATE_UNAVAILABLE') return failedCheck(detail, answer.host);
    const key = refusalKey(detail);
    if (key !== null) return { key };
  }
  return { key: errorKey(answer.error_code) };
}
