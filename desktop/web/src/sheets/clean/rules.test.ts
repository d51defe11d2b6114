import { describe, expect, it } from 'vitest';
import { stateWith } from '../../fixtures.test-util';
import { isInterrupted, keptResult, runArgs, runResult, runningProgress, type CleanMode } from './rules';

describe('what a run sends', () => {
  const cases: Array<[CleanMode, boolean, object]> = [
    ['normal', false, { mode: 'normal', backup: false, include_project_dirs: false }],
    ['normal', true, { mode: 'normal', backup: false, include_project_dirs: false }],
    ['thorough', false, { mode: 'thorough', backup: true, include_project_dirs: false }],
    ['thorough', true, { mode: 'thorough', backup: true, include_project_dirs: true }],
  ];
  for (const [mode, projects, args] of cases) {
    it(`${mode}, projects ${projects}`, () => expect(runArgs(mode, projects)).toEqual(args));
  }
});

describe('what a finished run shows', () => {
  const cases: Array<[CleanMode, object, object]> = [
    ['normal', { ok: true, summary: '', backup_path: null },
      { text: null, key: 'clean.done.normal', backupPath: null, restorable: false, level: 'ok' }],
    ['normal', { ok: true, backup_path: '/h/.brenmoor-backups/1' },
      { text: null, key: 'clean.done.normal', backupPath: '/h/.brenmoor-backups/1', restorable: false, level: 'ok' }],
    ['thorough', { ok: true }, { text: null, key: 'clean.done.thorough', backupPath: null, restorable: false, level: 'ok' }],
    ['thorough', { ok: true, summary: 'Installed 2.1', backup_path: '/h/Desktop/a.vlbak' },
      { text: 'Installed 2.1', key: 'clean.done.thorough', backupPath: '/h/Desktop/a.vlbak', restorable: true, level: 'ok' }],
  ];
  for (const [mode, answer, shown] of cases) it(`${mode} ${JSON.stringify(answer)}`, () => expect(runResult(mode, answer)).toEqual(shown));
});

describe('what a stopped run with its archive kept shows', () => {
  const kept = '/h/Desktop/a.vlbak';
  const cases: Array<[string, CleanMode, object, object | null]> = [
    ['offline, with the backend\'s words', 'thorough', { ok: false, error_code: 'OFFLINE', backup_path: kept, summary: 'Nothing was removed' },
      { text: 'Nothing was removed', key: 'err.OFFLINE', backupPath: kept, restorable: true, level: 'warn' }],
    ['without words, the code\'s text', 'thorough', { ok: false, error_code: 'CLEAN_INTERRUPTED', backup_path: kept },
      { text: null, key: 'err.CLEAN_INTERRUPTED', backupPath: kept, restorable: true, level: 'warn' }],
    ['no archive: a plain failure', 'thorough', { ok: false, error_code: 'BACKUP_VERIFY_FAILED', backup_path: null }, null],
    ['the normal clean keeps no archive', 'normal', { ok: false, error_code: 'CLEAN_INTERRUPTED', backup_path: kept }, null],
    ['a finished run is no stop', 'thorough', { ok: true, backup_path: kept }, null],
  ];
  for (const [name, mode, answer, shown] of cases) it(name, () => expect(keptResult(mode, answer)).toEqual(shown));
});

describe('running progress', () => {
  const run = { op: 'clean.run', percent: 40, text: 'Scanning' };
  const restore = { op: 'clean.restore', percent: 20, text: '' };
  const cases: Array<[string, object, object]> = [
    ['the run first', { 'clean.run': run, 'clean.restore': restore }, { percent: 40, text: 'Scanning' }],
    ['else the rollback', { 'clean.restore': restore }, { percent: 20, text: null }],
    ['else 4', { 'health.run': run }, { percent: 4, text: null }],
  ];
  for (const [name, progress, shown] of cases) it(name, () => expect(runningProgress(progress as never)).toEqual(shown));
});

describe('interrupted', () => {
  const resume = { ...stateWith(), action: { id: 'resume_clean', label: '' } };
  const cases: Array<[string, Record<string, unknown>, ReturnType<typeof stateWith> | null, string | null, boolean]> = [
    ['opened so', { interrupted: true }, null, null, true],
    ['the state asks to resume', {}, resume, null, true],
    ['a run refused for an unfinished one', {}, stateWith(), 'CLEAN_INTERRUPTED', true],
    ['a run refused while another runs', {}, stateWith(), 'CLEAN_BUSY', false],
    ['another refusal', {}, stateWith(), 'TIMEOUT', false],
    ['neither', { interrupted: 'yes' }, stateWith(), null, false],
  ];
  for (const [name, props, state, refusal, shown] of cases)
    it(name, () => expect(isInterrupted(props, state, refusal)).toBe(shown));
});
