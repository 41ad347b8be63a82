// Which rows a view's filters keep: every filter must hold.
import { booleanOf, genericText, isEmpty, numberOf, peopleCounts } from './cellText';
import { isNumeric, isSocial, type Column, type Filter } from './model';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const lower = (s: string) => s.toLocaleLowerCase('ru');

/** Whether the social column's value has what a `found` record asks for. */
function socialFound(v: unknown, want: Record<string, unknown>): boolean {
  const kinds = (Array.isArray(want.found) ? want.found : []).filter((k): k is string => typeof k === 'string');
  const high = want.confidence === 'high';
  const c = peopleCounts(v);
  if (!kinds.length) return high ? c.networks.some((n) => n.high > 0) : c.people > 0 || c.contacts > 0;
  return kinds.some((k) => {
    if (k === 'contacts') return c.contacts > 0;
    const n = c.networks.find((x) => x.network === k);
    return !!n && (high ? n.high > 0 : n.high + n.other > 0);
  });
}

function equal(v: unknown, want: unknown): boolean {
  const a = booleanOf(v);
  const b = booleanOf(want);
  if (a !== null && b !== null) return a === b;
  const x = numberOf(v);
  const y = numberOf(want);
  if (x !== null && y !== null) return x === y;
  return lower(genericText(v)) === lower(genericText(want));
}

function compare(v: unknown, want: unknown, test: (a: number, b: number) => boolean): boolean {
  const a = numberOf(v);
  const b = numberOf(want);
  return a !== null && b !== null && test(a, b);
}

/** Whether one filter holds for a value of its column. Unknown operators hold (they filter nothing). */
export function matches(column: Column, f: Filter, v: unknown): boolean {
  switch (f.op) {
    case 'is_true': return booleanOf(v) === true;
    case 'is_false': return booleanOf(v) === false;
    case 'empty': return isEmpty(v);
    case 'not_empty': return !isEmpty(v);
    case 'contains':
      if (isSocial(column) && isObject(f.value)) return socialFound(v, f.value);
      return lower(genericText(v)).includes(lower(genericText(f.value)));
    case 'eq': return equal(v, f.value);
    case 'neq': return !equal(v, f.value);
    case 'gt': return compare(v, f.value, (a, b) => a > b);
    case 'gte': return compare(v, f.value, (a, b) => a >= b);
    case 'lt': return compare(v, f.value, (a, b) => a < b);
    case 'lte': return compare(v, f.value, (a, b) => a <= b);
    default: return true;
  }
}

/** The operators the filter editor offers for a column (the last one only when asked for "not empty"). */
export function editorOps(column: Column): string[] {
  if (column.value_type === 'boolean') return ['is_true', 'is_false', 'not_empty'];
  if (isNumeric(column)) return ['gte', 'lte', 'not_empty'];
  return ['contains', 'not_empty'];
}
