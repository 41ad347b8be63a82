// The grid's state in TanStack Table: one column per board column whose value is its sort key,
// our filters as each column's filter, our sort order (empties last either way) as its sort.
import type { ColumnDef, ColumnFiltersState, SortingState, VisibilityState } from '@tanstack/table-core';
import { matches } from './filter';
import { valueOf, type Column, type Filter, type LocalValues, type Row, type ViewSpec } from './model';
import { compareKeys, sortKey } from './sort';

type Key = number | string | undefined;

/** What the grid holds for a row: its id; the row itself is looked up, so a changed cell does not
 * make the table build all its rows again. */
export interface RowRef {
  id: string;
}

export function gridColumns(columns: Column[], local: LocalValues, spec: ViewSpec, rowOf: (ref: RowRef) => Row): ColumnDef<RowRef, Key>[] {
  const dirs = new Map(spec.sort.map((s) => [s.column_key, s.dir]));
  return columns.map((col) => ({
    id: col.key,
    accessorFn: (ref: RowRef) => sortKey(col, valueOf(col, rowOf(ref), local)),
    sortUndefined: false,
    // Empty keys go last in both directions: the table turns the result round for a descending
    // sort, so an empty key answers the other way there.
    sortingFn: (a, b, id) => {
      const x = a.getValue<Key>(id);
      const y = b.getValue<Key>(id);
      if (x === undefined || y === undefined) {
        if (x === y) return 0;
        const last = dirs.get(id) === 'desc' ? -1 : 1;
        return x === undefined ? last : -last;
      }
      return compareKeys(x, y);
    },
    filterFn: (row, _id, filters: Filter[]) => {
      const v = valueOf(col, rowOf(row.original), local);
      return filters.every((f) => matches(col, f, v));
    },
  }));
}

/** The view as the grid's state; filters and sorts of columns that are not on the board are left out. */
export function gridState(spec: ViewSpec, columns: Column[]): { sorting: SortingState; columnFilters: ColumnFiltersState; columnVisibility: VisibilityState } {
  const keys = new Set(columns.map((c) => c.key));
  const byColumn = new Map<string, Filter[]>();
  for (const f of spec.filters) {
    if (!keys.has(f.column_key)) continue;
    byColumn.set(f.column_key, [...(byColumn.get(f.column_key) ?? []), f]);
  }
  return {
    sorting: spec.sort.filter((s) => keys.has(s.column_key)).map((s) => ({ id: s.column_key, desc: s.dir === 'desc' })),
    columnFilters: [...byColumn].map(([id, value]) => ({ id, value })),
    columnVisibility: Object.fromEntries(spec.hidden_columns.filter((k) => keys.has(k)).map((k) => [k, false])),
  };
}
