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

// A refusal's text: the reader's own code (an answer's `detail`: the parser's
// "TUNNEL_TLS_INSECURE", "IDENTITY_DEVICE_MISMATCH") when a text names it, or
// the text of the code with its last "_" parts taken off
// ("IDENTITY_HEADER_DUPLICATE_EXIT"); else the answer's error code.
export function refusalKey(code: string | null | undefined, detail: string | null | undefined,
  tables: Tables = allTables): string {
  for (let d = detail ?? ''; d.includes('_'); d = d.slice(0, d.lastIndexOf('_'))) {
    const key = `err.${d}`;
    if (Object.prototype.hasOwnProperty.call(tables['zh-CN'], key)) return key;
  }
  return errorKey(code, tables);
}

export function refusalText(lang: Lang, code: string | null | undefined, detail: string | null | undefined,
  tables: Tables = allTables): string {
  return lookupIn(tables, lang, refusalKey(code, detail, tables));
}
