// The board's live stream: the reader of its text (events split by an empty line, "data: " lines
// joined with "\n") and the rules that apply a batch of events to the board.
import { cleanSpec, errorCode, isHeat, type Cell, type Column, type Row, type ViewSpec } from './model';

// An event longer than this is dropped, and the board marked as needing a reload.
export const MAX_EVENT_CHARS = 8 * 1024 * 1024;

/** Splits the stream's text into the data of its events, piece by piece as it arrives. */
export class EventReader {
  private buf = '';
  private lines: string[] = [];
  private size = 0;
  /** Set when an event had to be dropped for its size. */
  overflow = false;

  push(chunk: string): string[] {
    const out: string[] = [];
    this.buf += chunk;
    let start = 0;
    for (;;) {
      const nl = this.buf.indexOf('\n', start);
      if (nl < 0) break;
      let line = this.buf.slice(start, nl);
      start = nl + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        if (this.lines.length && this.size <= MAX_EVENT_CHARS) out.push(this.lines.join('\n'));
        else if (this.size > MAX_EVENT_CHARS) this.overflow = true;
        this.lines = [];
        this.size = 0;
      } else if (line.startsWith('data: ')) {
        this.size += line.length;
        if (this.size <= MAX_EVENT_CHARS) this.lines.push(line.slice(6));
      }
    }
    this.buf = this.buf.slice(start);
    if (this.buf.length > MAX_EVENT_CHARS) {
      // A line that never ends: drop it, and the event it belongs to.
      this.buf = '';
      this.lines = [];
      this.size = MAX_EVENT_CHARS + 1;
    }
    return out;
  }
}

export interface LiveBoard {
  name: string;
  columns: Column[];
  rows: Row[];
}

export interface Effects {
  /** A data line was not JSON (or too long): what shows may be stale. */
  stale: boolean;
  /** A warmth cell finished: the warmth details are due. */
  heat: boolean;
  /** Keys of columns that went (their filters, sorts and hidden entries go too). */
  removedColumns: string[];
  removedRows: string[];
  view: ViewSpec | null;
  discovery: { status: string; done: number; total: number } | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function parseEvents(datas: string[]): { events: Record<string, unknown>[]; bad: number } {
  const events: Record<string, unknown>[] = [];
  let bad = 0;
  for (const d of datas) {
    try {
      const v = JSON.parse(d);
      if (isObject(v)) events.push(v);
      else bad++;
    } catch {
      bad++;
    }
  }
  return { events, bad };
}

/** Applies events in order; the board that comes back shares every row and column that did not change. */
export function applyEvents(board: LiveBoard, events: Record<string, unknown>[]): { board: LiveBoard; effects: Effects } {
  const effects: Effects = { stale: false, heat: false, removedColumns: [], removedRows: [], view: null, discovery: null };
  let { name, columns, rows } = board;
  let rowsCopied = false;
  let index: Map<string, number> | null = null;
  const rowIndex = () => {
    if (!index) {
      index = new Map();
      rows.forEach((r, i) => index!.set(r.id, i));
    }
    return index;
  };
  const writableRows = () => {
    if (!rowsCopied) {
      rows = rows.slice();
      rowsCopied = true;
    }
    return rows;
  };
  const dropRows = (ids: Set<string>) => {
    rows = rows.filter((r) => !ids.has(r.id));
    rowsCopied = true;
    index = null;
  };

  for (const ev of events) {
    switch (ev.type) {
      case 'row': {
        const r = ev.row;
        if (!isObject(r) || str(r.id) === null) break;
        const id = str(r.id)!;
        const cells = isObject(r.cells) ? (r.cells as Record<string, Cell>) : {};
        const at = rowIndex().get(id);
        if (at === undefined) {
          writableRows().push({ ...(r as object), id, cells } as Row);
          rowIndex().set(id, rows.length - 1);
        } else {
          const old = rows[at];
          writableRows()[at] = { ...old, ...(r as object), id, cells: { ...old.cells, ...cells } } as Row;
        }
        break;
      }
      case 'column': {
        const c = ev.column;
        if (!isObject(c) || str(c.id) === null || typeof c.key !== 'string') break;
        const col = c as unknown as Column;
        const at = columns.findIndex((x) => x.id === col.id);
        if (at >= 0) {
          columns = columns.slice();
          columns[at] = { ...columns[at], ...col };
        } else {
          columns = [...columns, col];
          if (!col.local_only && col.operation_key) {
            rows = rows.map((r) => (r.cells[col.key] ? r : { ...r, cells: { ...r.cells, [col.key]: { value: null, status: 'pending', source: null, error: null } } }));
            rowsCopied = true;
          }
        }
        break;
      }
      case 'dataset_renamed':
        name = typeof ev.name === 'string' && ev.name ? ev.name : 'leads';
        break;
      case 'column_deleted': {
        const id = str(ev.column_id);
        const gone = columns.find((c) => c.id === id);
        if (!gone) break;
        columns = columns.filter((c) => c !== gone);
        effects.removedColumns.push(gone.key);
        break;
      }
      case 'row_deleted': {
        const id = str(ev.row_id);
        if (id === null || rowIndex().get(id) === undefined) break;
        dropRows(new Set([id]));
        effects.removedRows.push(id);
        break;
      }
      case 'view':
        effects.view = cleanSpec(ev.spec);
        break;
      case 'discovery':
        effects.discovery = { status: String(ev.status ?? ''), done: num(ev.done), total: num(ev.total) };
        break;
      default: {
        const id = str(ev.row_id);
        const key = typeof ev.column_key === 'string' ? ev.column_key : null;
        if (id === null || key === null) break;
        const at = rowIndex().get(id);
        if (at === undefined) break;
        const old = rows[at];
        const prev = old.cells[key];
        const cell: Cell = {
          value: ev.value ?? null,
          status: typeof ev.status === 'string' ? ev.status : (prev?.status ?? 'done'),
          source: ev.source === undefined ? (prev?.source ?? null) : (ev.source as string | null),
          error: (ev.error as Cell['error']) ?? null,
        };
        writableRows()[at] = { ...old, cells: { ...old.cells, [key]: cell } };
        const col = columns.find((c) => c.key === key);
        if (col && isHeat(col) && (cell.status === 'done' || cell.status === 'error')) effects.heat = true;
      }
    }
  }
  return { board: { name, columns, rows }, effects };
}

/** The failed cells of server columns that a refill would redo (not those missing an INN or a profile). */
export function failedCells(columns: Column[], rows: Row[]): number {
  let n = 0;
  const server = columns.filter((c) => !c.local_only);
  for (const r of rows) {
    for (const c of server) {
      const cell = r.cells[c.key];
      if (cell?.status !== 'error') continue;
      const code = errorCode(cell);
      if (code !== 'inn_missing' && code !== 'icp_missing') n++;
    }
  }
  return n;
}
