import { createTable, getCoreRowModel, getFilteredRowModel, getPaginationRowModel, getSortedRowModel } from '@tanstack/table-core';
import { describe, expect, it } from 'vitest';
import { gridColumns, gridState, type RowRef } from './grid';
import { localValues, type Column, type Row, type ViewSpec } from './model';

const columns: Column[] = [
  { id: 'c1', key: 'city', label: 'Город', value_type: 'string' },
  { id: 'c2', key: 'headcount', label: 'Сотрудники', value_type: 'number' },
];
const rows: Row[] = [
  ['r1', 'Казань', 12],
  ['r2', 'Самара', null],
  ['r3', 'Астрахань', 'много'],
  ['r4', null, 40],
  ['r5', 'Ёлкино', 7],
].map(([id, city, n]) => ({ id: String(id), cells: { city: { value: city, status: 'done', source: null, error: null }, headcount: { value: n, status: 'done', source: null, error: null } } }));

function visible(spec: ViewSpec, page = 0, size = 25) {
  const state = { ...gridState(spec, columns), pagination: { pageIndex: page, pageSize: size }, rowSelection: {}, columnPinning: {}, columnOrder: [], columnSizing: {}, columnSizingInfo: {} as never, expanded: {}, grouping: [], globalFilter: undefined, rowPinning: { top: [], bottom: [] } };
  const byId = new Map(rows.map((r) => [r.id, r]));
  const table = createTable<RowRef>({
    data: rows.map((r) => ({ id: r.id })),
    columns: gridColumns(columns, localValues([]), spec, (ref) => byId.get(ref.id)!),
    getRowId: (r) => r.id,
    state,
    onStateChange: () => {},
    renderFallbackValue: null,
    getCoreRowModel: getCoreRowModel(),
    getFilteredRowModel: getFilteredRowModel(),
    getSortedRowModel: getSortedRowModel(),
    getPaginationRowModel: getPaginationRowModel(),
  });
  return table.getRowModel().rows.map((r) => r.id);
}

const spec = (s: Partial<ViewSpec>): ViewSpec => ({ filters: [], sort: [], hidden_columns: [], ...s });

describe('the grid', () => {
  it.each<[string, ViewSpec, string[]]>([
    ['board order without a view', spec({}), ['r1', 'r2', 'r3', 'r4', 'r5']],
    ['numbers ascending, empties last', spec({ sort: [{ column_key: 'headcount', dir: 'asc' }] }), ['r5', 'r1', 'r4', 'r2', 'r3']],
    ['numbers descending, empties last', spec({ sort: [{ column_key: 'headcount', dir: 'desc' }] }), ['r4', 'r1', 'r5', 'r2', 'r3']],
    ['text in Russian order', spec({ sort: [{ column_key: 'city', dir: 'asc' }] }), ['r3', 'r5', 'r1', 'r2', 'r4']],
    ['text descending, empties last', spec({ sort: [{ column_key: 'city', dir: 'desc' }] }), ['r2', 'r1', 'r5', 'r3', 'r4']],
    ['gte 10 leaves out a non-numeric text', spec({ filters: [{ column_key: 'headcount', op: 'gte', value: 10 }] }), ['r1', 'r4']],
    ['two filters on one column and one on another', spec({ filters: [{ column_key: 'headcount', op: 'gte', value: 5 }, { column_key: 'headcount', op: 'lte', value: 20 }, { column_key: 'city', op: 'contains', value: 'ка' }] }), ['r1']],
    ['a filter and a sort of a column that is gone', spec({ filters: [{ column_key: 'gone', op: 'eq', value: 1 }], sort: [{ column_key: 'gone', dir: 'asc' }], hidden_columns: ['gone'] }), ['r1', 'r2', 'r3', 'r4', 'r5']],
  ])('%s', (_name, s, want) => expect(visible(s)).toEqual(want));

  it('pages the filtered rows', () => {
    expect(visible(spec({ sort: [{ column_key: 'city', dir: 'asc' }] }), 1, 2)).toEqual(['r1', 'r2']);
  });
});
