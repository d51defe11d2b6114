// The update row's status line: what the last check found, or that it could
// not be made. "Latest version" stands only for a check that succeeded.
import type { TextArgs } from '../../texts';
import type { Update } from '../../types';

export interface UpdateMessage {
  key: string;
  args?: TextArgs;
}

// The check's failure text by the family of its reason.
export function failedCheckKey(reason: string): string {
  if (reason.startsWith('FETCH:')) return 'settings.update_failed_fetch';
  if (reason === 'MANIFEST_NOT_JSON') return 'settings.update_failed_document';
  if (reason === 'UNSIGNED' || reason.startsWith('BAD_SIGNATURE:')) return 'settings.update_failed_signature';
  return 'settings.update_failed';
}

export interface CheckAnswer {
  available?: boolean;
  version?: string | null;
  reason?: string | null;
}

// The message a finished `update.check` leaves.
export function checkMessage(answer: CheckAnswer | null | undefined, version: string): UpdateMessage {
  if (answer?.available === true) return { key: 'settings.update_free_available', args: { version: answer.version ?? '' } };
  if (typeof answer?.reason === 'string' && answer.reason !== '') return { key: failedCheckKey(answer.reason) };
  return { key: 'settings.update_latest', args: { version } };
}

// The line without a message of this sheet: what the state says.
export function stateMessage(update: Update | null, version: string): UpdateMessage {
  if (update?.available) {
    return { key: update.downloaded ? 'settings.update_pro_ready' : 'settings.update_free_available', args: { version: update.version ?? '' } };
  }
  if (typeof update?.reason === 'string' && update.reason !== '') return { key: failedCheckKey(update.reason) };
  return { key: 'settings.update_latest', args: { version } };
}
