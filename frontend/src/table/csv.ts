// The table's own CSV exports: the visible columns, the filtered and sorted rows, the generic text
// of each cell, ";" between fields, CRLF between lines, a UTF-8 byte order mark first.
import { genericText } from './cellText';
import { valueOf, type Column, type LocalValues, type Row } from './model';

const AMO_FIRST = ['company_name', 'phone', 'email', 'site', 'inn', 'telegram', 'instagram'];
const AMO_HEADERS: Record<string, string> = {
  company_name: 'Компания',
  phone: 'Рабочий телефон',
  email: 'Рабочий email',
  site: 'Web',
  inn: 'ИНН',
  telegram: 'Telegram',
  instagram: 'Instagram',
  revenue_year: 'Выручка за год',
  headcount: 'Сотрудников',
  okved: 'ОКВЭД',
  fns_status: 'Статус в ФНС',
  price_min: 'Мин. цена',
  pricing: 'Услуг в прайсе',
  telegram_members: 'Участники Telegram',
  instagram_lpr: 'ЛПР в Instagram',
  vk: 'VK',
  vk_members: 'ЛПР в VK',
};

export function csvField(s: string): string {
  return /[";\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

const label = (c: Column) => (c.label && c.label.trim() ? c.label : c.key);

/** The columns of an export in file order, with their headers. */
export function exportColumns(columns: Column[], amocrm: boolean): { column: Column; header: string }[] {
  if (!amocrm) return columns.map((column) => ({ column, header: label(column) }));
  const first = AMO_FIRST.map((k) => columns.find((c) => c.key === k)).filter((c): c is Column => !!c);
  const ordered = [...first, ...columns.filter((c) => !first.includes(c))];
  return ordered.map((column) => ({ column, header: AMO_HEADERS[column.key] ?? label(column) }));
}

export function buildCsv(columns: Column[], rows: Row[], local: LocalValues, amocrm: boolean): string {
  const cols = exportColumns(columns, amocrm);
  const lines = [cols.map((c) => csvField(c.header)).join(';')];
  for (const row of rows) lines.push(cols.map(({ column }) => csvField(genericText(valueOf(column, row, local)))).join(';'));
  return '\ufeff' + lines.join('\r\n') + '\r\n';
}

/** The file name: the board name with anything but letters, digits, "-", "_", "(" and ")" as "_". */
export function exportFileName(boardName: string, amocrm: boolean): string {
  const safe = [...boardName.replace(/[^\p{L}\p{N}\-_()]/gu, '_')].slice(0, 80).join('').replace(/^_+|_+$/g, '');
  return `${safe || 'leads'}${amocrm ? '-amocrm' : ''}.csv`;
}
