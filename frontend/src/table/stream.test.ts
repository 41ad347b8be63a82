import { describe, expect, it } from 'vitest';
import type { Cell, Row } from './model';
import { applyEvents, EventReader, failedCells, MAX_EVENT_CHARS, parseEvents, type LiveBoard } from './stream';

const done = (value: unknown, source: string | null = 'site'): Cell => ({ value, status: 'done', source, error: null });
const board = (): LiveBoard => ({
  name: 'Доска',
  columns: [
    { id: 'c1', key: 'site', label: 'Сайт', value_type: 'url', operation_key: 'site' },
    { id: 'c2', key: 'kelpwing', label: 'Теплота', value_type: 'number', operation_key: 'heat' },
  ],
  rows: [
    { id: 'r1', cells: { site: done('a.example') } },
    { id: 'r2', cells: { site: done('b.example') } },
  ],
});

describe('event reader', () => {
  it('splits events at an empty line, joins data lines and ignores the rest, across pieces', () => {
    const r = new EventReader();
    expect(r.push('id: 1\r\ndata: {"a":\r\ndata: 1}\r\n')).toEqual([]);
    expect(r.push('\r\n: keep-alive\n\nevent: x\ndata: {"b":2}\n\nda')).toEqual(['{"a":\n1}', '{"b":2}']);
    expect(r.push('ta: 3\n\n')).toEqual(['3']);
  });

  it('drops an event past its size limit and says so', () => {
    const r = new EventReader();
    const big = 'data: ' + 'x'.repeat(MAX_EVENT_CHARS) + '\n\n';
    expect(r.push(big + 'data: {"ok":1}\n\n')).toEqual(['{"ok":1}']);
    expect(r.overflow).toBe(true);
    expect(r.push('x'.repeat(MAX_EVENT_CHARS + 1))).toEqual([]);
    expect(r.push('\n\ndata: 2\n\n')).toEqual(['2']);
  });

  it('counts data that is not a JSON object as bad', () => {
    expect(parseEvents(['{"type":"row"}', '{oops', '[1]', '"x"'])).toMatchObject({ bad: 3, events: [{ type: 'row' }] });
  });
});

describe('applying events', () => {
  it('merges and appends rows and columns; a new operation column brings pending cells', () => {
    const { board: b } = applyEvents(board(), [
      { type: 'row', row: { id: 'r2', cells: { kelpwing: done(80, 'backend') } } },
      { type: 'row', row: { id: 'r3', cells: { site: done('c.example') } } },
      { type: 'column', column: { id: 'c3', key: 'phone', label: 'Телефон', value_type: 'string', operation_key: 'phone' } },
      { type: 'column', column: { id: 'c1', key: 'site', label: 'Веб' } },
      { type: 'column', column: { id: 'c4', key: 'note', label: 'Заметка', value_type: 'string' } },
    ]);
    expect(b.rows.map((r) => r.id)).toEqual(['r1', 'r2', 'r3']);
    expect(b.rows[1].cells).toEqual({ site: done('b.example'), kelpwing: done(80, 'backend'), phone: { value: null, status: 'pending', source: null, error: null } });
    expect(b.columns.map((c) => c.label)).toEqual(['Веб', 'Теплота', 'Телефон', 'Заметка']);
    expect(b.rows[0].cells.note).toBeUndefined();
  });

  it('changes a cell, keeping its source when absent, and leaves other rows as they were', () => {
    const before = board();
    const { board: b, effects } = applyEvents(before, [
      { type: 'cell', row_id: 'r1', column_key: 'site', value: 'z.example', status: 'done' },
      { type: 'cell', row_id: 'r1', column_key: 'kelpwing', value: 55, status: 'done', source: 'backend' },
      { row_id: 'r2', column_key: 'site', value: null, status: 'error', source: null, error: { code: 'data_timeout' } },
      { type: 'cell', row_id: 'gone', column_key: 'site', value: 1 },
      { type: 'mystery' },
    ]);
    expect(b.rows[0].cells.site).toEqual(done('z.example'));
    expect(b.rows[0].cells.kelpwing).toEqual(done(55, 'backend'));
    expect(b.rows[1].cells.site).toEqual({ value: null, status: 'error', source: null, error: { code: 'data_timeout' } });
    expect(effects.heat).toBe(true);
    expect(before.rows[0].cells.site).toEqual(done('a.example'));
    expect(failedCells(b.columns, b.rows)).toBe(1);
  });

  it('deletes columns and rows, renames, applies views and reports discovery', () => {
    const { board: b, effects } = applyEvents(board(), [
      { type: 'column_deleted', column_id: 'c1' },
      { type: 'row_deleted', row_id: 'r1' },
      { type: 'row_deleted', row_id: 'nope' },
      { type: 'dataset_renamed', name: '' },
      { type: 'view', spec: { filters: [{ column_key: 'x', op: 'eq', value: 1 }, { bad: true }], sort: 'no', hidden_columns: ['a', 3] } },
      { type: 'discovery', status: 'running', done: 3, total: 20 },
    ]);
    expect(b.columns.map((c) => c.id)).toEqual(['c2']);
    expect(b.rows.map((r) => r.id)).toEqual(['r2']);
    expect(b.name).toBe('leads');
    expect(effects).toMatchObject({
      removedColumns: ['site'],
      removedRows: ['r1'],
      view: { filters: [{ column_key: 'x', op: 'eq', value: 1 }], sort: [], hidden_columns: ['a'] },
      discovery: { status: 'running', done: 3, total: 20 },
    });
  });

  it('applies 100,000 cell events to a board of 10,000 rows in one batch', () => {
    const rows: Row[] = Array.from({ length: 10_000 }, (_, i) => ({ id: `r${i}`, cells: {} }));
    const events = Array.from({ length: 100_000 }, (_, i) => ({ type: 'cell', row_id: `r${i % 10_000}`, column_key: 'site', value: i, status: 'done' }));
    const { board: b } = applyEvents({ name: 'x', columns: board().columns, rows }, events);
    expect(b.rows[0].cells.site?.value).toBe(90_000);
    expect(b.rows[9_999].cells.site?.value).toBe(99_999);
  });
});
