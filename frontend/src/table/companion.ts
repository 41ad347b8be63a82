// What the companion tool exchange hands to the desktop, and the texts of its outcomes.
import type { T } from '../i18n/I18n';
import { isEmpty } from './cellText';
import { rowKey, type Row } from './model';

const KEYS = ['inn', 'company_name', 'telegram', 'instagram', 'vk', 'decision_makers', 'lpr', 'lpr_contacts'];

export interface BoardRow {
  row_key: string;
  cells: Record<string, unknown>;
}

export function boardRows(rows: Row[]): BoardRow[] {
  return rows.map((row) => {
    const cells: Record<string, unknown> = {};
    for (const k of KEYS) {
      const v = row.cells[k]?.value;
      if (!isEmpty(v)) cells[k] = v;
    }
    return { row_key: rowKey(row), cells };
  });
}

export interface ImportSummary {
  lines?: number;
  skipped?: number;
  unmatched?: number;
  rows?: number;
  networks?: Record<string, { people?: number; checked?: number; blocked?: number } | undefined>;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function importSummaryText(s: ImportSummary, t: T): string {
  const n = (net: string, k: 'people' | 'blocked') => num(s.networks?.[net]?.[k]);
  let text = t('table.companion.imported', {
    rows: num(s.rows),
    instagram: n('instagram', 'people'),
    vk: n('vk', 'people'),
    telegram: n('telegram', 'people'),
    instagramBlocked: n('instagram', 'blocked'),
    vkBlocked: n('vk', 'blocked'),
    telegramBlocked: n('telegram', 'blocked'),
  });
  if (num(s.unmatched) > 0) text += ' ' + t('table.companion.unmatched', { count: num(s.unmatched) });
  return text;
}
