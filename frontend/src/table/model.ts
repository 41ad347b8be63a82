// The board as the lead table holds it: the server's columns and rows with the private columns of
// this machine merged in, and the view (filters, sorts, hidden columns) the user looks through.

export type ValueType = 'string' | 'text' | 'url' | 'json' | 'number' | 'currency' | 'boolean';
export type CellStatus = 'pending' | 'running' | 'done' | 'error' | 'empty';

export interface Cell {
  value: unknown;
  status: CellStatus | string;
  source: string | null;
  error: string | { code?: string } | null;
}

export interface Column {
  id: string;
  key: string;
  label: string;
  value_type: ValueType | string;
  operation_key?: string | null;
  local_only?: boolean;
  position?: number;
  status?: string;
}

export interface Row {
  id: string;
  company_id?: string | null;
  cells: Record<string, Cell | undefined>;
}

export interface Board {
  id: string;
  name: string;
  columns: Column[];
  rows: Row[];
}

export interface Filter {
  column_key: string;
  op: string;
  value?: unknown;
}

export interface Sort {
  column_key: string;
  dir: 'asc' | 'desc';
}

export interface ViewSpec {
  filters: Filter[];
  sort: Sort[];
  hidden_columns: string[];
}

export interface SavedView {
  id: string;
  name: string;
  spec: ViewSpec;
}

/** A local column as the desktop lists it, and a local cell. */
export interface LocalColumn {
  key: string;
  label?: string;
  value_type?: string;
  local_only?: boolean;
}
export interface LocalCell {
  row_key: string;
  column_key: string;
  value: unknown;
  status?: string;
  source?: string;
}

/** Local cell values by row key, "|" and column key. */
export type LocalValues = Map<string, unknown>;

export const HEAT_KEY = 'kelpwing';
export const SOCIAL_KEY = 'social_lpr';
const DECISION_MAKER_KEYS = new Set(['lpr', 'decision_makers', 'lpr_contacts']);

export const emptySpec = (): ViewSpec => ({ filters: [], sort: [], hidden_columns: [] });

/** The warmth column: by its key, or by the warmth operation that fills it. */
export const isHeat = (c: Column) => c.key === HEAT_KEY || c.operation_key === 'heat';
export const isSocial = (c: Column) => c.key === SOCIAL_KEY;
export const isLocal = (c: Column) => c.local_only === true;
export const isDecisionMakers = (c: Column) =>
  isSocial(c) || DECISION_MAKER_KEYS.has(c.operation_key || c.key) || DECISION_MAKER_KEYS.has(c.key);
export const isNumeric = (c: Column) => c.value_type === 'number' || c.value_type === 'currency';
export const isTextual = (c: Column) => c.value_type === 'string' || c.value_type === 'text' || c.value_type === 'url';

/** The key that ties a row to its local cells: the trimmed INN when there is one, else the row id. */
export function rowKey(row: Row): string {
  const inn = row.cells.inn?.value;
  const text = typeof inn === 'string' ? inn.trim() : typeof inn === 'number' && Number.isFinite(inn) ? String(inn) : '';
  return text || row.id;
}

/**
 * The board with the local columns in place of the server's local-only ones: each gets the id
 * "local:" + key, comes after the highest position of the server's columns, in the order given.
 */
export function mergeLocalColumns(columns: Column[], local: LocalColumn[]): Column[] {
  const server = columns.filter((c) => !c.local_only);
  let pos = server.reduce((m, c, i) => Math.max(m, c.position ?? i), -1);
  const seen = new Set(server.map((c) => c.key));
  const added: Column[] = [];
  for (const l of local) {
    if (typeof l?.key !== 'string' || l.key === '' || seen.has(l.key)) continue;
    seen.add(l.key);
    added.push({
      id: `local:${l.key}`,
      key: l.key,
      operation_key: l.key,
      label: l.label || l.key,
      value_type: l.value_type || 'string',
      local_only: true,
      status: 'done',
      position: ++pos,
    });
  }
  return [...server, ...added];
}

export function localValues(cells: LocalCell[]): LocalValues {
  const out: LocalValues = new Map();
  for (const c of cells) {
    if (!c || typeof c.row_key !== 'string' || typeof c.column_key !== 'string') continue;
    out.set(`${c.row_key}|${c.column_key}`, c.value ?? null);
    // A value cut short (a stop, a call's time limit): kept and shown as such until it is collected again.
    if (c.status === 'partial') out.set(partialKey(c.row_key, c.column_key), true);
  }
  return out;
}

/** Where the local values mark a value that is only partial. */
export const partialKey = (row: string, column: string) => `${row}|${column}|partial`;

/** Whether a local column's value for a row is only partial (collected until a stop or a time limit). */
export function isPartial(column: Column, row: Row, local: LocalValues): boolean {
  return isLocal(column) && local.get(partialKey(rowKey(row), column.key)) === true;
}

/** The value a column shows for a row: from the local cells for a local column, else the server's. */
export function valueOf(column: Column, row: Row, local: LocalValues, key = rowKey(row)): unknown {
  if (isLocal(column)) return local.get(`${key}|${column.key}`) ?? null;
  return row.cells[column.key]?.value ?? null;
}

/** A view as it may come from the server or storage, with everything it cannot hold dropped. */
export function cleanSpec(raw: unknown): ViewSpec {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const list = (v: unknown) => (Array.isArray(v) ? v.slice(0, 100) : []);
  const filters = list(o.filters)
    .filter((f): f is Filter => !!f && typeof f === 'object' && typeof f.column_key === 'string' && typeof f.op === 'string')
    .map((f) => ({ column_key: f.column_key, op: f.op, ...(f.value !== undefined ? { value: f.value } : {}) }));
  const sort = list(o.sort)
    .filter((s): s is Sort => !!s && typeof s === 'object' && typeof s.column_key === 'string' && (s.dir === 'asc' || s.dir === 'desc'))
    .map((s) => ({ column_key: s.column_key, dir: s.dir }));
  const hidden_columns = list(o.hidden_columns).filter((k): k is string => typeof k === 'string');
  return { filters, sort, hidden_columns };
}

/** The view without a column that is gone. */
export function withoutColumn(spec: ViewSpec, key: string): ViewSpec {
  return {
    filters: spec.filters.filter((f) => f.column_key !== key),
    sort: spec.sort.filter((s) => s.column_key !== key),
    hidden_columns: spec.hidden_columns.filter((k) => k !== key),
  };
}

/** The error code of a cell, whichever form the server sends it in. */
export function errorCode(cell: Cell | undefined): string {
  const e = cell?.error;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof e.code === 'string') return e.code;
  return '';
}
