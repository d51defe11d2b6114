// The text shown for an error code.
import { lookupIn, tables as allTables, type Lang, type Tables } from './texts';

const has = (tables: Tables, key: string) => Object.prototype.hasOwnProperty.call(tables['zh-CN'], key);

// A detail with a text of its own under its code ("err.CODE.DETAIL") names
// the reason more closely than the code alone.
export function errorKey(code: string | null | undefined, tables: Tables = allTables, detail?: string | null): string {
  if (!code) return 'common.failed';
  if (code === 'TIMEOUT') return 'common.timeout';
  if (detail && has(tables, `err.${code}.${detail}`)) return `err.${code}.${detail}`;
  const key = `err.${code}`;
  return has(tables, key) ? key : 'common.failed';
}

export function errorText(lang: Lang, code: string | null | undefined, tables: Tables = allTables, detail?: string | null): string {
  return lookupIn(tables, lang, errorKey(code, tables, detail));
}
