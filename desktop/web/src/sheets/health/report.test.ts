import { describe, expect, it } from 'vitest';
import {
  detailFixId, detailsText, fixableDetails, fixError, isReport, offersFix, recount, revealPathOf,
  type Detail, type FixAnswer, type HealthLevel, type Row,
} from './report';

const row = (level: HealthLevel, fix_available = true, details: Detail[] = [], id = 'credentials'): Row =>
  ({ id, title: 'T', level, text: 'x', fix_available, details });

const line: Detail = { label: '.zshrc', value: '12 · HTTPS_PROXY=x', fix: { kind: 'comment_out_line', file: '/h/.zshrc', line: 12 }, fix_id: 'rc:12' };
const leftover: Detail = { label: 'Agent', value: 'a', fix: { kind: 'remove_our_file', path: '/h/L/a.plist' }, fix_id: 'rm:1' };
const shown: Detail = { label: 'Port', value: '47012', level: 'warn', fix: { kind: 'reveal_file', path: '/h/p' }, fix_id: 'rv' };
const plain: Detail = { label: 'Account', value: 'me' };

describe('which fixes a row offers', () => {
  const cases: Array<[string, Row, boolean, number]> = [
    ['warn with fixable details', row('warn', true, [line, shown, plain]), true, 1],
    ['warn without fixable details', row('warn', true, [shown, plain]), true, 0],
    ['error without details', row('error', true), true, 0],
    ['an ok row never', row('ok', true, [line]), false, 1],
    ['no fix available', row('warn', false, [line]), false, 1],
  ];
  for (const [name, r, fix, fixable] of cases) {
    it(name, () => {
      expect(offersFix(r)).toBe(fix);
      expect(fixableDetails(r)).toHaveLength(fixable);
    });
  }
});

describe('a detail\'s own buttons', () => {
  const cases: Array<[string, Detail, string | null, string | null]> = [
    ['a commented line fixes and reveals its file', line, 'rc:12', '/h/.zshrc'],
    ['a leftover fixes and reveals its path', leftover, 'rm:1', '/h/L/a.plist'],
    ['a reveal-only detail only reveals', shown, null, '/h/p'],
    ['a fix without an id cannot be sent', { ...line, fix_id: undefined }, null, '/h/.zshrc'],
    ['a plain detail has neither', plain, null, null],
  ];
  for (const [name, d, fixId, path] of cases) {
    it(name, () => {
      expect(detailFixId(d)).toBe(fixId);
      expect(revealPathOf(d)).toBe(path);
    });
  }
});

describe('summary recount', () => {
  const cases: Array<[HealthLevel[], HealthLevel, number]> = [
    [['ok', 'ok', 'ok', 'ok', 'ok'], 'ok', 0],
    [['ok', 'warn', 'ok', 'warn', 'ok'], 'warn', 2],
    [['warn', 'error', 'ok', 'ok', 'ok'], 'error', 2],
    [[], 'ok', 0],
  ];
  for (const [levels, level, n] of cases) {
    it(levels.join(' ') || 'no rows', () =>
      expect(recount(levels.map((l, i) => row(l, false, [], `r${i}`)))).toEqual({ level, n }));
  }
});

describe('row error of a fix answer', () => {
  const cases: Array<[string, FixAnswer, ReturnType<typeof fixError>]> = [
    ['done', { ok: true, failed: [] }, null],
    ['two failed outweigh the code', { ok: false, error_code: 'INTERNAL_ERROR', failed: [{ fix_id: 'a', reason: 'x' }, { fix_id: 'b', reason: 'y' }] }, { kind: 'partial', n: 2 }],
    ['refused with a code', { ok: false, error_code: 'DAEMON_NOT_RUNNING', failed: [] }, { kind: 'code', code: 'DAEMON_NOT_RUNNING' }],
    ['refused without a code', { ok: false, error_code: null, failed: null }, { kind: 'code', code: null }],
  ];
  for (const [name, answer, error] of cases) it(name, () => expect(fixError(answer)).toEqual(error));
});

it('copies every detail as "label: value" lines', () => {
  expect(detailsText([line, plain])).toBe('.zshrc: 12 · HTTPS_PROXY=x\nAccount: me');
});

it('takes only an answer with a summary and rows as a report', () => {
  expect(isReport({ summary: { level: 'ok', text: 'x' }, rows: [row('ok')] })).toBe(true);
  expect(isReport({ ok: false, error_code: 'INTERNAL_ERROR' })).toBe(false);
  expect(isReport(null)).toBe(false);
});
