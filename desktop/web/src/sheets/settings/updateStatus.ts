// The update row's status line: what the last check found, or that it could
// not be made. "Latest version" stands only for a check that succeeded.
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

// The check's failure text by the family of its reason, with its args.
export function failedCheck(reason: string): UpdateMessage {
  if (reason.startsWith('FETCH:HTTP_')) return { key: 'settings.update_failed_status', args: { status: reason.slice('FETCH:HTTP_'.length) } };
  if (reason.startsWith('FETCH:')) return { key: 'settings.update_failed_fetch' };
  if (reason === 'MANIFEST_NOT_JSON') return { key: 'settings.update_failed_document' };
  if (reason === 'NOT_A_RELEASE') return { key: 'settings.update_failed_not_release' };
  if (reason === 'UNSIGNED' || reason.startsWith('BAD_SIGNATURE:')) return { key: 'settings.update_failed_signature' };
  if (reason.startsWith('REFUSED:')) return { key: refusalKey(reason.slice('REFUSED:'.length)) ?? 'settings.update_refused_document' };
  return { key: 'settings.update_failed' };
}

export function failedCheckKey(reason: string): string {
  return failedCheck(reason).key;
}

// Whether the check that left this reason reached a release server's
// document: an unreachable server or its error reply made no check.
export function checkWasMade(reason: string | null | undefined): boolean {
  return !(typeof reason === 'string' && reason.startsWith('FETCH:'));
}

export interface CheckAnswer {
  available?: boolean;
  version?: string | null;
  reason?: string | null;
}

// The message a finished `update.check` leaves.
export function checkMessage(answer: CheckAnswer | null | undefined, version: string): UpdateMessage {
  if (answer?.available === true) return { key: 'settings.update_free_available', args: { version: answer.version ?? '' } };
  if (typeof answer?.reason === 'string' && answer.reason !== '') return failedCheck(answer.reason);
  return { key: 'settings.update_latest', args: { version } };
}

// The line without a message of this sheet: what the state says.
export function stateMessage(update: Update | null, version: string): UpdateMessage {
  if (update?.available) {
    return { key: update.downloaded ? 'settings.update_pro_ready' : 'settings.update_free_available', args: { version: update.version ?? '' } };
  }
  if (typeof update?.reason === 'string' && update.reason !== '') return failedCheck(update.reason);
  return { key: 'settings.update_latest', args: { version } };
}

// The row's button for the state: restart into a downloaded package, fetch
// and install an available one, or check.
export type UpdateAction = 'restart' | 'get' | 'check';

export function offeredAction(update: Update | null): UpdateAction {
  if (update?.available !== true) return 'check';
  return update.downloaded === true ? 'restart' : 'get';
}

export interface ApplyAnswer {
  ok?: boolean;
  error_code?: string | null;
  detail?: string | null;
}

// The text key of a refused `update.apply`: the refusal's own reason where
// it names one, else the code's text.
export function applyRefusalKey(answer: ApplyAnswer): string {
  if (typeof answer.detail === 'string') {
    const key = refusalKey(answer.detail);
    if (key !== null) return key;
  }
  return errorKey(answer.error_code);
}
