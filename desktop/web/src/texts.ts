// The interface's text lookup, over the very tables the app's own code uses
// (imported from the same files, so both copies are identical).
import zh from '../../src/texts/zh-CN.json';
import en from '../../src/texts/en.json';

export type Lang = 'zh-CN' | 'en';
export type TextArgs = Record<string, string | number | boolean | null | undefined>;
export type Tables = Record<Lang, Record<string, string>>;

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

function has(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

// The text of key in lang, else in zh-CN, else the key itself (with "n" 1,
// the key's "_one" form first); each
// "{name}" with an argument of that name becomes the argument as text, and a
// placeholder without one stays as it is.
export function lookupIn(tables: Tables, lang: Lang, key: string, args?: TextArgs): string {
  const own = tables[lang] ?? tables['zh-CN'];
  const fallback = tables['zh-CN'];
  // A count of one reads the key's singular form where the table has one.
  if ((args?.n === 1 || args?.n === '1') && has(fallback, `${key}_one`)) key = `${key}_one`;
  const text = has(own, key) ? own[key] : has(fallback, key) ? fallback[key] : key;
  if (!args) return text;
  return text.replace(placeholder, (whole, name: string) =>
    has(args, name) && args[name] !== undefined ? String(args[name]) : whole,
  );
}

export const tables: Tables = { 'zh-CN': zh, en };

export function lookup(lang: Lang, key: string, args?: TextArgs): string {
  return lookupIn(tables, lang, key, args);
}
