// The enrichment operations a column can run: what each computes for a company and whether it
// spends the workspace's enrichments.
import { type Company } from './demo.ts';

export interface Operation {
  key: string;
  label: string;
  valueType: 'text' | 'number' | 'currency' | 'json' | 'url';
  paid: boolean;
  needsInn: boolean;
  source: string;
  value: (c: Company) => unknown;
}

const ops: Operation[] = [
  { key: 'company_name', label: 'Компания', valueType: 'text', paid: false, needsInn: false, source: 'static', value: (c) => c.name },
  { key: 'inn', label: 'ИНН', valueType: 'text', paid: false, needsInn: false, source: 'static', value: (c) => c.inn },
  { key: 'city', label: 'Город', valueType: 'text', paid: false, needsInn: false, source: '2gis', value: (c) => c.city },
  { key: 'site', label: 'Сайт', valueType: 'url', paid: true, needsInn: false, source: 'site', value: (c) => c.site },
  { key: 'phone', label: 'Телефон', valueType: 'text', paid: true, needsInn: false, source: '2gis', value: (c) => c.phone },
  { key: 'email', label: 'E-mail', valueType: 'text', paid: true, needsInn: false, source: 'site', value: (c) => c.email },
  { key: 'revenue', label: 'Выручка', valueType: 'currency', paid: true, needsInn: true, source: 'bo.nalog', value: (c) => c.revenue },
  { key: 'headcount', label: 'Сотрудники', valueType: 'number', paid: true, needsInn: true, source: 'egrul', value: (c) => c.headcount },
  { key: 'telegram', label: 'Telegram', valueType: 'url', paid: true, needsInn: false, source: 'site', value: (c) => c.telegram },
  { key: 'instagram', label: 'Instagram', valueType: 'url', paid: true, needsInn: false, source: 'site', value: (c) => c.instagram },
  { key: 'vk', label: 'VK', valueType: 'url', paid: true, needsInn: false, source: 'site', value: (c) => c.vk },
  {
    key: 'decision_makers', label: 'ЛПР', valueType: 'json', paid: true, needsInn: true, source: 'egrul',
    value: (c) => ({ executives: c.executives, founders: c.founders }),
  },
  {
    // Lead warmth: filled by the warmth job from the workspace's customer profile (icp.ts).
    key: 'kelpwing', label: 'Теплота лида', valueType: 'number', paid: true, needsInn: false, source: 'backend',
    value: () => null,
  },
];

export const operations = new Map(ops.map((o) => [o.key, o]));
