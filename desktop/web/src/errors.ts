// The text shown for an error code.
import { lookupIn, tables as allTables, type Lang, type Tables } from './texts';

export function errorKey(code: string | null | undefined, tables: Tables = allTables): string {
  if (!code) return 'common.failed';
  if (code === 'TIMEOUT') return 'common.timeout';
  const key = `err.${code}`;
  return Object.prototype.hasOwnProperty.call(tables['zh-CN'], key) ? key : 'common.failed';
}

export function errorText(lang: Lang, code: string | null | undefined, tables: Tables = allTables): string {
  return lookupIn(tables, lang, errorKey(code, tables));
}
