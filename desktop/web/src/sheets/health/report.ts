// The check-up report as the backend writes it, and the sheet's rules on
// it. Optional detail keys are left out by the writer, never null.
export type HealthLevel = 'ok' | 'warn' | 'error';

export type DetailFix =
  | { kind: 'remove_our_file'; path: string }
  | { kind: 'comment_out_line'; file: string; line: number }
  | { kind: 'reveal_file'; path: string };

export interface Detail {
  label: string;
  value: string;
  level?: HealthLevel;
  fix?: DetailFix;
  fix_id?: string;
}

export interface Row {
  id: string;
  title: string;
  level: HealthLevel;
  text: string;
  fix_available: boolean;
  details: Detail[];
  // An "ok" row that checked nothing or found isolation off: not a pass.
  neutral?: boolean;
}

export interface Report {
  summary: { level: HealthLevel; text: string };
  rows: Row[];
}

export interface FixFailure {
  fix_id: string;
  reason: string;
}

// The answer of health.fix; every key may be null or missing.
export interface FixAnswer {
  ok?: boolean | null;
  error_code?: string | null;
  row?: Row | null;
  fixed?: string[] | null;
  failed?: FixFailure[] | null;
  backup_path?: string | null;
}

export function offersFix(row: Row): boolean {
  return row.level !== 'ok' && row.fix_available === true;
}

// Details the whole-row fix repairs: a fix that changes something.
export function fixableDetails(row: Row): Detail[] {
  return (row.details ?? []).filter((d) => d.fix != null && d.fix.kind !== 'reveal_file');
}

// The fix id a detail's own fix button sends, or null when it has none.
export function detailFixId(detail: Detail): string | null {
  if (!detail.fix || detail.fix.kind === 'reveal_file') return null;
  return typeof detail.fix_id === 'string' ? detail.fix_id : null;
}

// The file a detail's fix names, which its reveal button shows.
export function revealPathOf(detail: Detail): string | null {
  const fix = detail.fix;
  if (!fix) return null;
  const path = fix.kind === 'comment_out_line' ? fix.file : fix.path;
  return typeof path === 'string' && path !== '' ? path : null;
}

// What the copy button copies: "label: value", one detail per line.
export function detailsText(details: Detail[]): string {
  return details.map((d) => `${d.label}: ${d.value}`).join('\n');
}

export interface Recount {
  level: HealthLevel;
  // Rows whose level is not "ok".
  n: number;
}

export function recount(rows: Row[]): Recount {
  const n = rows.filter((r) => r.level !== 'ok').length;
  const level: HealthLevel = rows.some((r) => r.level === 'error') ? 'error' : n > 0 ? 'warn' : 'ok';
  return { level, n };
}

export function recountKey(level: HealthLevel): string {
  return `health.summary.${level}`;
}

export function replaceRow(rows: Row[], row: Row): Row[] {
  return rows.map((r) => (r.id === row.id ? row : r));
}

// The row error a fix answer leaves: a partial fix names how many failed,
// else a refused fix its error code; null when the fix went through.
export type RowError = { kind: 'partial'; n: number } | { kind: 'code'; code: string | null };

export function fixError(answer: FixAnswer): RowError | null {
  const failed = Array.isArray(answer.failed) ? answer.failed : [];
  if (failed.length > 0) return { kind: 'partial', n: failed.length };
  if (answer.ok !== true) return { kind: 'code', code: typeof answer.error_code === 'string' ? answer.error_code : null };
  return null;
}

export function isRow(value: unknown): value is Row {
  if (value === null || typeof value !== 'object') return false;
  const r = value as Partial<Row>;
  return typeof r.id === 'string' && typeof r.level === 'string' && Array.isArray(r.details);
}

export function isReport(value: unknown): value is Report {
  if (value === null || typeof value !== 'object') return false;
  const r = value as Partial<Report>;
  return typeof r.summary === 'object' && r.summary !== null && Array.isArray(r.rows) && r.rows.every(isRow);
}
