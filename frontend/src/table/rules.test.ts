import { describe, expect, it } from 'vitest';
import { translate, type Locale } from '../i18n/messages';
import { cellView, genericText, peopleSummary, socialWeight } from './cellText';
import { boardRows, importSummaryText } from './companion';
import { buildCsv, csvField, exportFileName } from './csv';
import { matches } from './filter';
import { linkParts } from './links';
import { mergeLocalColumns, localValues, type Cell, type Column, type Row } from './model';
import { clickSort, compareIn, sortKey, toggleHeatSort } from './sort';
import { chunks, viewTitle } from './views';

const tr = (locale: Locale) => (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate(locale, key, vars);
const t = tr('ru');
const col = (key: string, value_type = 'string', extra: Partial<Column> = {}): Column => ({ id: `c_${key}`, key, label: key, value_type, ...extra });
const done = (value: unknown, source: string | null = null): Cell => ({ value, status: 'done', source, error: null });
const row = (cells: Record<string, Cell>, id = 'r1'): Row => ({ id, cells });
const noLocal = localValues([]);
const show = (c: Column, cell: Cell | undefined, locale: Locale = 'ru') =>
  cellView(c, row(cell ? { [c.key]: cell } : {}), noLocal, tr(locale), locale).text;

const social = {
  people: [
    { full_name: 'Иванов Иван', profiles: [{ network: 'vk', confidence: 'high' }, { network: 'instagram', confidence: 'medium' }] },
    { full_name: 'Петров Пётр', profiles: [{ network: 'vk', confidence: null }] },
    { full_name: 'Сидорова Анна', profiles: [{ network: 'telegram', confidence: 'high' }] },
  ],
  contacts: [{ network: 'vk', name: 'Приёмная' }, { network: 'vk', name: 'Отдел продаж' }],
  checks: [{ network: 'vk', status: 'ok' }],
};

describe('cell text', () => {
  it.each<[string, Column, Cell | undefined, string, string?]>([
    // server cell missing, busy, failed, empty
    ['a missing cell', col('site'), undefined, ''],
    ['a pending cell', col('site'), { value: null, status: 'pending', source: null, error: null }, '…'],
    ['a running warmth cell', col('kelpwing', 'number'), { value: null, status: 'running', source: null, error: null }, 'считается…', 'calculating…'],
    ['an INN error', col('revenue', 'currency'), { value: null, status: 'error', source: null, error: { code: 'inn_missing' } }, 'нет ИНН', 'no INN'],
    ['a profile error', col('kelpwing', 'number'), { value: null, status: 'error', source: null, error: 'icp_missing' }, 'нет профиля', 'no profile'],
    ['another error', col('site'), { value: null, status: 'error', source: null, error: { code: 'graph_failed' } }, '⚠'],
    ['null', col('site'), done(null), '—'],
    ['the empty text', col('site'), done(''), '—'],
    // booleans
    ['true', col('b', 'boolean'), done(true), 'да', 'yes'],
    ['0', col('b', 'boolean'), done(0), 'нет', 'no'],
    [' Есть ', col('b', 'boolean'), done(' Есть '), 'да', 'yes'],
    ['NO', col('b', 'boolean'), done('NO'), 'нет', 'no'],
    ['maybe', col('b', 'boolean'), done('maybe'), 'maybe'],
    // decision makers
    ['the social column', col('social_lpr', 'json'), done(social), 'VK: 1+1? · TG: 1 · IG: 1? · контактов: 2', 'VK: 1+1? · TG: 1 · IG: 1? · contacts: 2'],
    ['decision makers', col('decision_makers', 'json', { operation_key: 'decision_makers' }), done({ executives: ['Лесков Игорь'], founders: ['Зорина Вера'] }), 'Лесков Игорь, Зорина Вера'],
    // numbers and currency
    ['a currency of 12500', col('revenue', 'currency'), done(12500), '12,5 тыс. ₽', 'RUB 12.5K'],
    ['a currency of 9999', col('revenue', 'currency'), done(9999), '9 999 ₽', 'RUB 9,999'],
    ['a currency text with blanks', col('revenue', 'currency'), done('1 500 000'), '1,5 млн ₽', 'RUB 1.5M'],
    ['a number with a decimal comma', col('n', 'number'), done('1234,567'), '1 234,57', '1,234.57'],
    ['a non-numeric text in a number column', col('n', 'number'), done('много'), 'много'],
    ['the warmth score', col('kelpwing', 'number'), done(73), '73'],
    // generic text
    ['a list', col('tags', 'json'), done(['а', null, 'б']), 'а, б'],
    ['people records', col('x', 'json'), done({ people: ['Иванов', { name: 'Петров', emails: ['p@a.example', 'q@a.example'] }] }), 'Иванов; Петров: p@a.example, q@a.example'],
    ['a name alone', col('x', 'json'), done({ name: 'Петров', emails: [] }), 'Петров'],
    ['a name with email', col('x', 'json'), done({ name: 'Петров', email: 'p@a.example' }), 'Петров: p@a.example'],
    ['an object without sources', col('x', 'json'), done({ url: 'https://a.example', sources: ['x'] }), 'https://a.example'],
    ['an empty object', col('x', 'json'), done({}), '—'],
    ['a large count', col('x'), done(1e21), '1000000000000000000000'],
  ])('%s', (_name, c, cell, ru, en = ru) => {
    const fix = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');
    expect(fix(show(c, cell, 'ru'))).toBe(fix(ru));
    expect(fix(show(c, cell, 'en'))).toBe(fix(en));
  });

  it('names the error and the source in the tooltip', () => {
    const err = cellView(col('site'), row({ site: { value: null, status: 'error', source: null, error: { code: 'weird' } } }), noLocal, t, 'ru');
    expect(err.tooltip).toBe('Не удалось получить значение.');
    const timeout = cellView(col('site'), row({ site: { value: null, status: 'error', source: null, error: { code: 'data_timeout' } } }), noLocal, t, 'ru');
    expect(timeout.tooltip).toBe('Источник данных не ответил вовремя.');
    expect(cellView(col('site'), row({ site: done('a.example', 'bo.nalog') }), noLocal, t, 'ru').tooltip).toBe('Источник: ГИР БО (ФНС)');
    expect(cellView(col('site'), row({ site: done('a.example', 'crm') }), noLocal, t, 'ru').tooltip).toBe('Источник: crm');
  });

  it('reads local columns from the local cells by row key', () => {
    const columns = mergeLocalColumns(
      [col('inn', 'string', { position: 0 }), col('social_lpr', 'json', { local_only: true, position: 7 }), col('site', 'url', { position: 3 })],
      [{ key: 'telegram_members', label: 'Участники Telegram', value_type: 'number' }, { key: 'social_lpr' }],
    );
    expect(columns.map((c) => [c.id, c.position])).toEqual([['c_inn', 0], ['c_site', 3], ['local:telegram_members', 4], ['local:social_lpr', 5]]);
    expect(columns[3]).toMatchObject({ label: 'social_lpr', value_type: 'string', local_only: true, operation_key: 'social_lpr', status: 'done' });
    const local = localValues([
      { row_key: '7701000001', column_key: 'telegram_members', value: 12 },
      { row_key: 'r2', column_key: 'social_lpr', value: { people: [], checks: [{ status: 'blocked' }] } },
    ]);
    const withInn = row({ inn: done(' 7701000001 ') });
    expect(cellView(columns[2], withInn, local, t, 'ru').text).toBe('12');
    expect(cellView(columns[3], row({}, 'r2'), local, t, 'ru').text).toBe('проверка заблокирована');
    expect(cellView(columns[2], row({}, 'r9'), local, t, 'ru').text).toBe('—');
    // A value cut short shows as such; a finished one does not.
    const partial = localValues([
      { row_key: 'r3', column_key: 'telegram_members', value: 200, status: 'partial' },
      { row_key: 'r4', column_key: 'telegram_members', value: 250, status: 'done' },
    ]);
    expect(cellView(columns[2], row({}, 'r3'), partial, t, 'ru')).toEqual({
      text: '200+',
      kind: 'text',
      tooltip: 'Собрано не до конца (остановлено или не хватило времени) — «продолжай» дособерёт',
    });
    expect(cellView(columns[2], row({}, 'r4'), partial, t, 'ru')).toEqual({ text: '250', kind: 'text' });
  });

  it('stays bounded on a value nested 10,000 deep and a 5 MB text', () => {
    let deep: unknown = 'дно';
    for (let i = 0; i < 10_000; i++) deep = [deep];
    expect(genericText(deep)).toBe('…');
    const big = cellView(col('x'), row({ x: done('я'.repeat(5 * 1024 * 1024)) }), noLocal, t, 'ru').text;
    expect(big.length).toBe(2001);
  });
});

describe('people summary', () => {
  it.each([
    ['high and others', social, 'VK: 1+1? · TG: 1 · IG: 1? · контактов: 2', 3002],
    ['only high', { people: [{ profiles: [{ network: 'instagram', confidence: 'high' }] }], checks: [] }, 'IG: 1', 1000],
    ['only contacts', { people: [], contacts: Array.from({ length: 1500 }, () => ({})), checks: [] }, 'контактов: 1500', 999],
    ['nothing, one check blocked', { people: [], checks: [{ status: 'ok' }, { status: 'blocked' }] }, 'проверка заблокирована', 0],
    ['nothing found', { people: [], checks: [{ status: 'not_found' }] }, 'не найдено', 0],
    ['a value of another shape', 'странно', 'не найдено', 0],
  ])('%s', (_name, v, text, weight) => {
    expect(peopleSummary(v, t)).toBe(text);
    expect(socialWeight(v)).toBe(weight);
  });
});

describe('filters', () => {
  const text = col('city');
  const num = col('headcount', 'number');
  const soc = col('social_lpr', 'json');
  it.each<[string, Column, string, unknown, unknown, boolean]>([
    ['is_true on "да"', col('b', 'boolean'), 'is_true', undefined, 'да', true],
    ['is_true on "maybe"', col('b', 'boolean'), 'is_true', undefined, 'maybe', false],
    ['is_false on 0', col('b', 'boolean'), 'is_false', undefined, 0, true],
    ['empty on null', text, 'empty', undefined, null, true],
    ['empty on ""', text, 'empty', undefined, '', true],
    ['empty on 0', text, 'empty', undefined, 0, false],
    ['not_empty on text', text, 'not_empty', undefined, 'Казань', true],
    ['contains, any case', text, 'contains', 'КАЗ', 'г. Казань', true],
    ['contains in a list', text, 'contains', 'самара', ['Казань', 'Самара'], true],
    ['contains misses', text, 'contains', 'Пермь', 'Казань', false],
    ['eq as booleans', text, 'eq', true, 'да', true],
    ['eq as numbers', num, 'eq', '10', '10,0', true],
    ['eq as text', text, 'eq', 'казань', 'Казань', true],
    ['neq', text, 'neq', 'Казань', 'Самара', true],
    ['gt', num, 'gt', 10, 11, true],
    ['gte on equal', num, 'gte', 10, '10', true],
    ['gte on a non-numeric text', num, 'gte', 10, 'много', false],
    ['gte on null', num, 'gte', 10, null, false],
    ['lt', num, 'lt', 10, 9.5, true],
    ['lte fails on a non-numeric bound', num, 'lte', 'x', 1, false],
    ['social: telegram, any person', soc, 'contains', { found: ['telegram'] }, social, true],
    ['social: instagram, high only', soc, 'contains', { found: ['instagram'], confidence: 'high' }, social, false],
    ['social: vk, high', soc, 'contains', { found: ['vk'], confidence: 'high' }, social, true],
    ['social: contacts', soc, 'contains', { found: ['contacts'] }, social, true],
    ['social: contacts missing', soc, 'contains', { found: ['contacts'] }, { people: [], checks: [] }, false],
    ['social: no kinds, high', soc, 'contains', { confidence: 'high' }, social, true],
    ['social: no kinds, high, none high', soc, 'contains', { found: [], confidence: 'high' }, { people: [{ profiles: [{ network: 'vk', confidence: 'low' }] }] }, false],
    ['social: a plain text in the generic text', soc, 'contains', 'иванов', social, true],
    ['social: a plain text not there', soc, 'contains', 'Кузнецов', social, false],
  ])('%s', (_name, c, op, value, v, want) => {
    expect(matches(c, { column_key: c.key, op, value }, v)).toBe(want);
  });
});

describe('sort', () => {
  const order = (c: Column, values: unknown[], dir: 'asc' | 'desc') =>
    values.map((v) => ({ v, k: sortKey(c, v) })).sort((a, b) => compareIn(a.k, b.k, dir)).map((x) => x.v);
  it.each<[string, Column, unknown[], 'asc' | 'desc', unknown[]]>([
    ['numbers ascending, empties last', col('n', 'number'), [5, null, '10', '', 1], 'asc', [1, 5, '10', null, '']],
    ['numbers descending, empties last', col('n', 'number'), [5, null, '10', '', 1], 'desc', ['10', 5, 1, null, '']],
    ['booleans ascending: true first', col('b', 'boolean'), ['нет', null, true, 0], 'asc', [true, 'нет', 0, null]],
    ['booleans descending', col('b', 'boolean'), ['нет', null, true], 'desc', ['нет', true, null]],
    ['Russian collation', col('name'), ['Ёлка', 'яблоко', 'Арбуз', 'ель', null, 'Жук'], 'asc', ['Арбуз', 'Ёлка', 'ель', 'Жук', 'яблоко', null]],
    ['social weight', col('social_lpr', 'json'), [{ people: [] }, social, null], 'desc', [social, { people: [] }, null]],
  ])('%s', (_name, c, values, dir, want) => {
    expect(order(c, values, dir)).toEqual(want);
  });

  it('cycles a header through first direction, the other, none', () => {
    const name = col('name', 'string');
    const n = col('n', 'number');
    expect(clickSort([], name)).toEqual([{ column_key: 'name', dir: 'asc' }]);
    expect(clickSort([{ column_key: 'name', dir: 'asc' }], name)).toEqual([{ column_key: 'name', dir: 'desc' }]);
    expect(clickSort([{ column_key: 'name', dir: 'desc' }], name)).toEqual([]);
    expect(clickSort([{ column_key: 'name', dir: 'asc' }, { column_key: 'n', dir: 'asc' }], n)).toEqual([{ column_key: 'n', dir: 'desc' }]);
    expect(clickSort([], col('site', 'url'))[0].dir).toBe('asc');
    expect(toggleHeatSort([{ column_key: 'name', dir: 'asc' }], 'kelpwing')).toEqual([{ column_key: 'kelpwing', dir: 'desc' }]);
    expect(toggleHeatSort([{ column_key: 'kelpwing', dir: 'desc' }], 'kelpwing')).toEqual([]);
  });
});

describe('CSV export', () => {
  const columns = [col('site', 'url', { label: 'Сайт' }), col('company_name', 'string', { label: 'Название' }), col('revenue_year', 'currency', { label: '' }), col('telegram_members', 'number', { label: 'TG', local_only: true })];
  const rows = [
    row({ site: done('a.example'), company_name: done('ООО "Ромашка"; филиал'), revenue_year: done(1500000), inn: done('7701000001') }),
    row({ site: done(null), company_name: done('Строка\nвторая'), revenue_year: done({ value: 3, sources: ['x'] }) }, 'r2'),
  ];
  const local = localValues([{ row_key: '7701000001', column_key: 'telegram_members', value: 12 }]);

  it('writes the plain layout with labels, quoting, CRLF and the byte order mark', () => {
    expect(buildCsv(columns, rows, local, false)).toBe(
      '\ufeffСайт;Название;revenue_year;TG\r\n' +
        'a.example;"ООО ""Ромашка""; филиал";1500000;12\r\n' +
        ';"Строка\nвторая";3;\r\n',
    );
  });

  it('puts the amoCRM columns first with their headers', () => {
    const first = buildCsv(columns, rows, local, true).split('\r\n')[0];
    expect(first).toBe('\ufeffКомпания;Web;Выручка за год;Участники Telegram');
  });

  it.each([
    ['a, b', 'a, b'],
    ['a;b', '"a;b"'],
    ['a"b', '"a""b"'],
    ['a\rb', '"a\rb"'],
  ])('quotes %j as %j', (s, want) => expect(csvField(s)).toBe(want));

  it.each<[string, boolean, string]>([
    ['Стоматологии: Казань/2025', false, 'Стоматологии__Казань_2025.csv'],
    ['Стоматологии: Казань/2025', true, 'Стоматологии__Казань_2025-amocrm.csv'],
    ['  ', false, 'leads.csv'],
    ['!!!', true, 'leads-amocrm.csv'],
    ['Поставщики (опт) — 2-й_квартал', false, 'Поставщики_(опт)___2-й_квартал.csv'],
    ['я'.repeat(79) + ' хвост', false, 'я'.repeat(79) + '.csv'],
  ])('names the file for %j (amoCRM %s) %j', (name, amo, want) => expect(exportFileName(name, amo)).toBe(want));
});

describe('views, deletion and the companion tool', () => {
  it('splits 2500 ids into 1000, 1000 and 500', () => {
    const ids = Array.from({ length: 2500 }, (_, i) => `row_${i}`);
    const parts = chunks(ids);
    expect(parts.map((p) => p.length)).toEqual([1000, 1000, 500]);
    expect(parts.flat()).toEqual(ids);
    expect(chunks([])).toEqual([]);
  });

  it('titles the view by its state', () => {
    const spec = { filters: [], sort: [{ column_key: 'n', dir: 'asc' as const }], hidden_columns: [] };
    const saved = { id: 'v1', name: 'Крупные', spec };
    expect(viewTitle(spec, saved, t)).toBe('Крупные');
    expect(viewTitle({ ...spec, hidden_columns: ['x'] }, saved, t)).toBe('Крупные •');
    expect(viewTitle(spec, null, t)).toBe('Текущий вид (не сохранён)');
    expect(viewTitle({ filters: [], sort: [], hidden_columns: [] }, null, t)).toBe('Все строки');
  });

  it('hands the desktop the non-empty cells it reads, keyed by row key', () => {
    const rows = [row({ inn: done('7701000001'), company_name: done('Ромашка'), telegram: done(''), site: done('a.example'), lpr: done({ executives: ['Иванов Иван'] }) })];
    expect(boardRows(rows)).toEqual([{ row_key: '7701000001', cells: { inn: '7701000001', company_name: 'Ромашка', lpr: { executives: ['Иванов Иван'] } } }]);
  });

  it('words the import summary', () => {
    const s = { rows: 3, unmatched: 2, networks: { instagram: { people: 1, blocked: 2 }, vk: { people: 4, blocked: 0 }, telegram: { people: 0, blocked: 1 } } };
    expect(importSummaryText(s, t)).toBe(
      'Обновлено строк: 3. ЛПР найдено — Instagram: 1, VK: 4, Telegram: 0. Заблокировано проверок — Instagram: 2, VK: 0, Telegram: 1. Ссылок без строки на доске: 2.',
    );
    expect(importSummaryText({ rows: 0, networks: {} }, t)).toBe(
      'Обновлено строк: 0. ЛПР найдено — Instagram: 0, VK: 0, Telegram: 0. Заблокировано проверок — Instagram: 0, VK: 0, Telegram: 0.',
    );
  });
});

describe('links in cells', () => {
  it.each<[string, string, [string, string | undefined][]]>([
    ['e-mail and site', 'info@a.example, https://a.example/x.', [['info@a.example', 'mailto:info@a.example'], [', ', undefined], ['https://a.example/x', 'https://a.example/x'], ['.', undefined]]],
    ['a bare domain', 'vk.com/romashka', [['vk.com/romashka', 'https://vk.com/romashka']]],
    ['a phone', 'Тел. +7 (900) 123-45-67', [['Тел. ', undefined], ['+7 (900) 123-45-67', 'tel:+79001234567']]],
    ['a Telegram handle', '@romashka_bot', [['@romashka_bot', 'https://t.me/romashka_bot']]],
    ['plain text', 'ООО «Ромашка», 2025 г.', [['ООО «Ромашка», 2025 г.', undefined]]],
    ['an INN', '7701000011', [['7701000011', undefined]]],
  ])('%s', (_name, text, want) => {
    const key = _name.includes('Telegram') ? 'telegram' : 'x';
    expect(linkParts(text, key).map((p) => [p.text, p.href])).toEqual(want);
  });
});
