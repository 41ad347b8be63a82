// Saved views: whether the current view differs from the one chosen, and the name the picker shows.
import type { T } from '../i18n/I18n';
import type { SavedView, ViewSpec } from './model';

export const specText = (s: ViewSpec) => JSON.stringify(s);
export const isEmptySpec = (s: ViewSpec) => !s.filters.length && !s.sort.length && !s.hidden_columns.length;

/** The picker's title: the view's name (with " •" when changed), or what the unsaved view is. */
export function viewTitle(current: ViewSpec, saved: SavedView | null, t: T): string {
  if (saved) return specText(saved.spec) === specText(current) ? saved.name : `${saved.name} •`;
  return isEmptySpec(current) ? t('table.views.all') : t('table.views.unsaved');
}

/** Row ids in the pieces a deletion posts (at most 1000 each). */
export function chunks<V>(items: V[], size = 1000): V[][] {
  const out: V[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
