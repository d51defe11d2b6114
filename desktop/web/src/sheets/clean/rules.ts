// The cleanup sheet's rules: what a run sends, what its answer shows, and
// which progress entry the running phase follows.
import type { ProgressEvent, State } from '../../types';

export type CleanMode = 'normal' | 'thorough';

export interface CleanArgs {
  mode: CleanMode;
  backup: boolean;
  include_project_dirs: boolean;
}

// Only the thorough clean backs up, and only it can reach project folders.
export function runArgs(mode: CleanMode, includeProjects: boolean): CleanArgs {
  const thorough = mode === 'thorough';
  return { mode, backup: thorough, include_project_dirs: thorough && includeProjects };
}

// What a finished run shows: the backend's own summary text when it gave
// one, else the key of the mode's done text.
export interface CleanResult {
  text: string | null;
  key: string;
  backupPath: string | null;
  // The thorough clean's archive, which the done card offers to restore.
  restorable: boolean;
}

export interface CleanAnswer {
  ok?: boolean | null;
  error_code?: string | null;
  summary?: string | null;
  backup_path?: string | null;
}

export function runResult(mode: CleanMode, answer: CleanAnswer): CleanResult {
  const summary = typeof answer.summary === 'string' && answer.summary !== '' ? answer.summary : null;
  const backup = typeof answer.backup_path === 'string' && answer.backup_path !== '' ? answer.backup_path : null;
  const thorough = mode === 'thorough';
  return {
    text: summary,
    key: thorough ? 'clean.done.thorough' : 'clean.done.normal',
    backupPath: backup,
    restorable: thorough && backup !== null,
  };
}

export const ROLLBACK_RESULT: CleanResult = { text: null, key: 'clean.rollback_done', backupPath: null, restorable: false };
export const RESTORE_RESULT: CleanResult = { text: null, key: 'clean.restore_done', backupPath: null, restorable: false };

// The running phase follows the run's progress, else the rollback's.
export function runningProgress(progress: Record<string, ProgressEvent>): { percent: number; text: string | null } {
  const entry = progress['clean.run'] ?? progress['clean.restore'];
  if (!entry) return { percent: 4, text: null };
  return { percent: entry.percent, text: entry.text || null };
}

// Opened for it, the state asks to resume, or a run was just refused because
// a cleanup is left unfinished: the card offers the way on whatever the
// daemon's state says.
export function isInterrupted(props: Record<string, unknown>, state: State | null, refusal: string | null = null): boolean {
  return props.interrupted === true || state?.action?.id === 'resume_clean' || refusal === 'CLEAN_INTERRUPTED';
}
