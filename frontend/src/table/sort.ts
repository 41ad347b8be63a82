// The order of rows: by the sort list in turn, empty values last in both directions.
import { booleanOf, genericText, isEmpty, numberOf, socialWeight } from './cellText';
import { isDecisionMakers, isHeat, isNumeric, isSocial, isTextual, type Column, type Sort } from './model';

const collator = new Intl.Collator('ru', { sensitivity: 'base', numeric: true });

/** What a value sorts by in its column; undefined for an empty value (it goes last). */
export function sortKey(column: Column, v: unknown): number | string | undefined {
  if (isEmpty(v)) return undefined;
  if (isSocial(column)) return socialWeight(v);
  if (isNumeric(column)) return numberOf(v) ?? undefined;
  if (column.value_type === 'boolean') {
    const b = booleanOf(v);
    return b === null ? undefined : b ? 0 : 1; // true above false when ascending
  }
  const text = genericText(v);
  return text === '' ? undefined : text;
}

/** Compares two non-empty sort keys ascending. */
export function compareKeys(a: number | string, b: number | string): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

/** Compares two keys in a direction, empties last either way. */
export function compareIn(a: number | string | undefined, b: number | string | undefined, dir: 'asc' | 'desc'): number {
  if (a === undefined || b === undefined) return a === b ? 0 : a === undefined ? 1 : -1;
  const c = compareKeys(a, b);
  return dir === 'asc' ? c : -c;
}

/** The direction a header click starts with: ascending for text and links, descending for the rest. */
export function firstDirection(column: Column): 'asc' | 'desc' {
  return isTextual(column) && !isDecisionMakers(column) && !isHeat(column) ? 'asc' : 'desc';
}

/** A header click: first direction, the other direction, no sort; one sort at a time. */
export function clickSort(sort: Sort[], column: Column): Sort[] {
  const first = firstDirection(column);
  const cur = sort.length === 1 && sort[0].column_key === column.key ? sort[0].dir : null;
  if (cur === null) return [{ column_key: column.key, dir: first }];
  if (cur === first) return [{ column_key: column.key, dir: first === 'asc' ? 'desc' : 'asc' }];
  return [];
}

/** "По теплоте": a single descending sort on the warmth column, or none when it is on. */
export function toggleHeatSort(sort: Sort[], heatKey: string): Sort[] {
  const on = sort.length === 1 && sort[0].column_key === heatKey && sort[0].dir === 'desc';
  return on ? [] : [{ column_key: heatKey, dir: 'desc' }];
}

export const sortsNumerically = (c: Column) => isNumeric(c) || isSocial(c) || c.value_type === 'boolean';
