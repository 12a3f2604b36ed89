// Pure formatting rules of the pages.

// A step's duration: whole milliseconds under one second, else seconds with one decimal.
export function stepDuration(startedAt?: string, endedAt?: string): string {
  if (!startedAt || !endedAt) return '';
  const ms = Date.parse(endedAt) - Date.parse(startedAt);
  if (!Number.isFinite(ms)) return '';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

// A run's duration from creation to last update.
export function runDuration(createdAt: string, updatedAt: string): string {
  const ms = Date.parse(updatedAt) - Date.parse(createdAt);
  if (!Number.isFinite(ms)) return '-';
  if (ms < 1000) return '<1s';
  if (ms < 60_000) return `${Math.round(ms / 1000)}s`;
  return `${Math.round(ms / 60_000)}m`;
}

export function formatDate(t?: string): string {
  if (!t) return '-';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleDateString();
}

export function formatDateTime(t?: string): string {
  if (!t) return '-';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString();
}

export const orDash = (v?: string | null) => (v === undefined || v === null || v === '' ? '-' : v);

// A number field: what holds no number becomes `fallback`.
export function toInt(text: string, fallback: number): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? fallback : n;
}

// Splits typed or pasted text at commas: the complete parts and the rest after the last comma.
export function splitTags(text: string): { parts: string[]; rest: string } {
  const pieces = text.split(',');
  const rest = pieces.pop() ?? '';
  return { parts: pieces.map((p) => p.trim()).filter((p) => p !== ''), rest };
}

export function addTags(list: string[], parts: string[]): string[] {
  const out = [...list];
  for (const p of parts) if (p !== '' && !out.includes(p)) out.push(p);
  return out;
}

export const stepLabels: Record<string, string> = {
  build_snapshot: 'Build/Resolve Snapshot',
  start_container: 'Start Container',
  wait_ready: 'Wait for Database',
  load_snapshot: 'Load Snapshot',
  sanitize: 'Run Sanitization',
  debug_analyze: 'Debug Analysis',
  dump_snapshot: 'Dump Sanitized Snapshot',
  stop_container: 'Stop Container',
};

export const stepLabel = (step: string) => stepLabels[step] ?? step;

export const queryLabel = (q: { version: number; source: string; is_active: boolean }) =>
  `v${q.version} (${q.source})${q.is_active ? ' - Active' : ''}`;

// The profile a snapshot's transfers use: the sanitized one for sanitized snapshots when the
// target has one.
export function snapshotProfileId(
  snapshotType: string,
  target: { storage_profile_id?: string; sanitized_storage_profile_id?: string },
): string {
  if (snapshotType === 'sanitized' && target.sanitized_storage_profile_id)
    return target.sanitized_storage_profile_id;
  return target.storage_profile_id ?? '';
}

// The MySQL engine's type words; every other stored word is PostgreSQL's.
export const isMySQLType = (dbType: string) => dbType === 'mysql' || dbType === 'mariadb';

// The database types the target form offers: the two the API creates, and the stored word
// when it is another one the command line stores, so that it is shown and kept.
export function dbTypeChoices(stored?: string): { value: string; label: string }[] {
  const choices = [
    { value: 'postgres', label: 'PostgreSQL' },
    { value: 'mysql', label: 'MySQL' },
  ];
  if (!stored || choices.some((c) => c.value === stored)) return choices;
  const names: Record<string, string> = { postgresql: 'PostgreSQL', mariadb: 'MariaDB' };
  return [...choices, { value: stored, label: names[stored] ? `${names[stored]} (${stored})` : `${stored} (stored)` }];
}

// A key-value input's value as stored: in the numeric variant what holds no number is 0.
export function kvValue(text: string, numeric: boolean): string | number {
  if (!numeric) return text;
  const n = Number(text);
  return text.trim() === '' || Number.isNaN(n) ? 0 : Math.trunc(n);
}

// What a key-value input still holds in its fields at save: nothing, an entry to add, or
// a value typed without its key, which cannot be saved.
export function pendingEntry(
  key: string,
  value: string,
  numeric: boolean,
): { entry?: [string, string | number]; missingKey?: boolean } {
  const k = key.trim();
  if (k !== '') return { entry: [k, kvValue(value, numeric)] };
  return value.trim() === '' ? {} : { missingKey: true };
}
