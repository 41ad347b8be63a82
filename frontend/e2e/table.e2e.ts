// The lead table in Debian's chromium against the stand-in server: live changes, the stream's
// end and the reload after it, views that survive a reload, CSV exports, the desktop's local
// columns and the companion tool, and boards and streams that push its limits.
import { readFile } from 'node:fs/promises';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { admin, useSuite } from './harness';
import { localDataService, newLocalStore, type LocalStore } from './localData';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });
let local: LocalStore;

beforeEach(async () => {
  local = newLocalStore();
  s.desktop.services = { ...s.desktop.services, ChatService: localDataService(local) };
  // The start tutorial already seen: its card would cover the table's pager.
  await s.page.addInitScript(() => localStorage.setItem('kelpwing.tutorial', 'done'));
});

const api = (method: string, path: string, body?: unknown) =>
  fetch(s.api.url + path, {
    method,
    headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

async function signIn() {
  await s.page.goto(s.ui.url);
  await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await s.page.getByTestId('boards-page').waitFor();
}

async function openBoard(id: string) {
  await s.page.goto(`${s.ui.url}/w/ws_demo/boards/${id}`);
  await s.page.getByTestId('lead-table').waitFor();
}

const grid = () => s.page.getByTestId('lead-grid');
const cell = (row: string, key: string) => grid().locator(`tr[data-row="${row}"] td[data-key="${key}"]`);
const count = () => s.page.getByTestId('table-count').textContent();
const headers = () => grid().locator('thead th[data-key]').evaluateAll((ths) => ths.map((th) => th.getAttribute('data-key')));
const streams = (id: string) => s.sent.filter((r) => r === `GET /datasets/${id}/events`).length;

async function seeded(name: string, rows: Record<string, unknown>[]) {
  const res = await admin<{ id: string; rows: { id: string }[] }>(s.api.url, '/admin/datasets', { name, rows: rows.map((cells) => ({ cells })) });
  return res;
}

describe('live board', () => {
  it('shows a fill job changing cells on screen as it goes', async () => {
    await signIn();
    const board = await seeded('Живая доска', [{ inn: '7701000011', company_name: 'ООО «Один»' }, { inn: '7701000012', company_name: 'ООО «Два»' }]);
    await openBoard(board.id);
    await expect.poll(() => streams(board.id)).toBe(1);
    const res = await api('POST', `/datasets/${board.id}/columns`, { operation_key: 'phone' });
    expect(res.status).toBe(201);
    await expect.poll(headers).toContain('phone');
    const first = cell(board.rows[0].id, 'phone');
    await expect.poll(() => first.textContent(), { timeout: 10_000 }).toMatch(/^\+7 \(900\)/);
    expect(await first.locator('a').getAttribute('href')).toMatch(/^tel:\+7900/);
    await expect.poll(() => cell(board.rows[1].id, 'phone').textContent(), { timeout: 10_000 }).toMatch(/^\+7/);
    // No reload was needed: the board was fetched once.
    expect(s.sent.filter((r) => r === `GET /datasets/${board.id}`)).toHaveLength(1);
  });

  it('empties the table when the stream is cut and reloads the board 3 seconds later', async () => {
    await signIn();
    const board = await seeded('Обрыв', [{ inn: '7701000021', company_name: 'ООО «Обрыв»' }]);
    await admin(s.api.url, '/admin/faults', { path: `/datasets/${board.id}/events`, method: 'GET', action: 'cut', after_events: 1 });
    await openBoard(board.id);
    await cell(board.rows[0].id, 'company_name').waitFor();
    await expect.poll(() => streams(board.id)).toBe(1);
    await admin(s.api.url, `/admin/datasets/${board.id}/events`, {
      events: [{ type: 'dataset_renamed', name: 'Обрыв' }, { type: 'cell', row_id: board.rows[0].id, column_key: 'company_name', value: 'x' }],
    });
    const cutAt = Date.now();
    await s.page.getByTestId('table-reconnecting').waitFor();
    expect(await grid().count()).toBe(0);
    await expect.poll(() => s.sent.filter((r) => r === `GET /datasets/${board.id}`).length, { timeout: 8000 }).toBe(2);
    expect(Date.now() - cutAt).toBeGreaterThanOrEqual(2900);
    await expect.poll(() => cell(board.rows[0].id, 'company_name').textContent()).toBe('ООО «Обрыв»');
    await expect.poll(() => streams(board.id)).toBe(2);
  });

  it('says when the board cannot be loaded and loads it on "Обновить"', async () => {
    await signIn();
    const board = await seeded('Сбой', [{ inn: '7701000081', company_name: 'ООО «Сбой»' }]);
    await admin(s.api.url, '/admin/faults', { path: `/datasets/${board.id}`, method: 'GET', action: 'status', status: 503 });
    await openBoard(board.id);
    const failed = s.page.getByTestId('table-failed');
    await failed.getByText('Не удалось загрузить доску. Проверьте соединение и доступ, затем нажмите «Обновить».').waitFor();
    expect(await grid().count()).toBe(0);
    await failed.getByRole('button', { name: 'Обновить' }).click();
    await expect.poll(() => cell(board.rows[0].id, 'company_name').textContent()).toBe('ООО «Сбой»');
  });

  it('marks a broken data line, ignores unknown events and applies a view sent by the server', async () => {
    await signIn();
    const board = await seeded('События', [{ inn: '7701000031', city: 'Казань' }, { inn: '7701000032', city: 'Самара' }]);
    await openBoard(board.id);
    await expect.poll(() => streams(board.id)).toBe(1);
    await admin(s.api.url, `/admin/datasets/${board.id}/events`, { events: [{ type: 'horoscope', sign: 'рыбы' }, { type: 'cell' }], raw: ['{not json'] });
    await s.page.getByTestId('table-stale').waitFor();
    expect(await count()).toBe('Строк: 2 из 2');
    await api('POST', `/datasets/${board.id}/view`, { spec: { filters: [{ column_key: 'city', op: 'contains', value: 'сам' }] } });
    await expect.poll(count).toBe('Строк: 1 из 2');
    expect(await s.page.getByTestId('filter-chips').textContent()).toContain('Город содержит сам');
  });
});

describe('warmth', () => {
  it('shows scores as they are computed, explains them in the tooltip, sorts by them and opens the warmth panel', async () => {
    await signIn();
    const board = await seeded('Теплота', [{ inn: '7701000071', company_name: 'ООО «Тепло»' }, { inn: '7701000072', company_name: 'ООО «Холод»' }]);
    const put = await fetch(`${s.api.url}/icp`, {
      method: 'PUT',
      headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json', 'x-kelpwing-workspace': 'ws_demo' },
      body: JSON.stringify({ description: 'Продаём станки производителям мебели в Поволжье.' }),
    });
    expect(put.status).toBe(200);
    await openBoard(board.id);
    await expect.poll(() => streams(board.id)).toBe(1);
    expect((await api('POST', `/datasets/${board.id}/heat`, {})).status).toBe(200);
    await expect.poll(headers).toContain('kelpwing');
    const score = cell(board.rows[0].id, 'kelpwing');
    await expect.poll(() => score.textContent(), { timeout: 15_000 }).toMatch(/^\d+/);
    await expect.poll(() => cell(board.rows[1].id, 'kelpwing').textContent(), { timeout: 15_000 }).toMatch(/^\d+/);
    await expect.poll(() => score.getAttribute('title'), { timeout: 10_000 }).toMatch(/^Теплота лида: \d+\/100\n/);
    await s.page.getByRole('button', { name: 'По теплоте' }).click();
    const scores = (await grid().locator('tbody td[data-key="kelpwing"] .lt-heat__score').allTextContents()).map(Number);
    expect(scores).toEqual([...scores].sort((a, b) => b - a));
    await score.locator('.lt-heat__score').click();
    await s.page.getByTestId('heat-panel').waitFor();
  });
});

describe('views', () => {
  it('keeps a filter, a sort and a saved view across a reload of the window', async () => {
    await signIn();
    await openBoard('ds_1');
    expect(await count()).toBe('Строк: 50 из 50');
    // A filter through the editor: city contains "Каз".
    await s.page.getByTestId('filter-add').click();
    await s.page.getByTestId('filter-column').click();
    await s.page.getByRole('option', { name: 'Город' }).click();
    await s.page.getByTestId('filter-value').fill('Каз');
    await s.page.getByRole('button', { name: 'Добавить' }).click();
    await expect.poll(count).toBe('Строк: 5 из 50');
    // A sort by a header click: text columns start ascending.
    await grid().locator('th[data-key="company_name"] .lt-head__sort').click();
    expect(await grid().locator('th[data-key="company_name"]').getAttribute('aria-sort')).toBe('ascending');
    const names = () => grid().locator('tbody td[data-key="company_name"]').allTextContents();
    const sorted = await names();
    expect(sorted).toEqual([...sorted].sort((a, b) => a.localeCompare(b, 'ru')));
    expect(await s.page.getByTestId('view-select').textContent()).toContain('Текущий вид (не сохранён)');
    // Saved as a view.
    await s.page.getByTestId('view-menu').click();
    await s.page.getByTestId('view-save-as').click();
    await s.page.getByRole('textbox', { name: 'Название вида' }).fill('Казань');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await expect.poll(() => s.page.getByTestId('view-select').textContent()).toContain('Казань');
    const views = await (await api('GET', '/datasets/ds_1/views')).json();
    expect(views).toMatchObject([{ name: 'Казань', spec: { filters: [{ column_key: 'city', op: 'contains', value: 'Каз' }], sort: [{ column_key: 'company_name', dir: 'asc' }] } }]);

    await s.page.reload();
    await s.page.getByTestId('lead-grid').waitFor();
    await expect.poll(count).toBe('Строк: 5 из 50');
    expect(await s.page.getByTestId('view-select').textContent()).toContain('Казань');
    expect(await grid().locator('th[data-key="company_name"]').getAttribute('aria-sort')).toBe('ascending');
    expect(await names()).toEqual(sorted);
    // A change shows on the view's name; choosing "all rows" clears it.
    await grid().locator('th[data-key="company_name"] .lt-head__sort').click();
    await expect.poll(() => s.page.getByTestId('view-select').textContent()).toContain('Казань •');
    await s.page.getByTestId('view-select').click();
    await s.page.getByRole('option', { name: 'Все строки' }).click();
    await expect.poll(count).toBe('Строк: 50 из 50');
  });

  it('stays usable with a saved view that names a column that is gone', async () => {
    await signIn();
    const board = await seeded('Пропавшая колонка', [{ inn: '7701000041', city: 'Тверь' }, { inn: '7701000042', city: 'Томск' }]);
    await api('POST', `/datasets/${board.id}/views`, {
      name: 'Старый вид',
      spec: { filters: [{ column_key: 'revenue', op: 'gte', value: 5 }], sort: [{ column_key: 'revenue', dir: 'desc' }], hidden_columns: ['revenue'] },
    });
    await openBoard(board.id);
    await s.page.getByTestId('view-select').click();
    await s.page.getByRole('option', { name: 'Старый вид' }).click();
    await expect.poll(() => s.page.getByTestId('view-select').textContent()).toContain('Старый вид');
    expect(await count()).toBe('Строк: 2 из 2');
    await grid().locator('th[data-key="city"] .lt-head__sort').click();
    expect(await grid().locator('tbody td[data-key="city"]').allTextContents()).toEqual(['Тверь', 'Томск']);
  });
});

describe('rows and columns', () => {
  it('deletes selected rows, renames and deletes columns, the local one through the desktop', async () => {
    await signIn();
    const board = await seeded('Правки', [1, 2, 3].map((i) => ({ inn: `770100005${i}`, company_name: `ООО «${i}»`, city: 'Пермь' })));
    local.columns.set(board.id, [{ key: 'telegram_members', label: 'Участники Telegram', value_type: 'number' }]);
    local.cells.set(board.id, [{ row_key: '7701000052', column_key: 'telegram_members', value: 1234, status: 'done', source: 'local' }]);
    await openBoard(board.id);
    await expect.poll(() => cell(board.rows[1].id, 'telegram_members').textContent()).toBe('1234');
    expect(await cell(board.rows[0].id, 'telegram_members').textContent()).toBe('—');

    await grid().locator(`tr[data-row="${board.rows[0].id}"] input[type=checkbox]`).check();
    await grid().locator(`tr[data-row="${board.rows[2].id}"] input[type=checkbox]`).check();
    await s.page.getByTestId('delete-rows').click();
    await s.page.getByRole('alertdialog', { name: 'Удалить выбранные строки (2)?' }).getByRole('button', { name: 'Удалить строки' }).click();
    await expect.poll(count).toBe('Строк: 1 из 1');
    expect(s.sent).toContain(`POST /datasets/${board.id}/rows/delete`);

    await s.page.getByRole('button', { name: 'Действия с колонкой «Город»' }).click();
    await s.page.getByRole('menuitem', { name: 'Переименовать' }).click();
    await s.page.getByRole('textbox', { name: 'Новое название колонки' }).fill('Город компании');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await expect.poll(() => grid().locator('th[data-key="city"] .lt-head__label').textContent()).toBe('Город компании');

    await s.page.getByRole('button', { name: 'Действия с колонкой «Участники Telegram»' }).click();
    await s.page.getByRole('menuitem', { name: 'Удалить' }).click();
    await s.page.getByRole('alertdialog', { name: 'Удалить колонку «Участники Telegram»?' }).getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(headers).not.toContain('telegram_members');
    expect(local.calls).toContain(`DeleteLocalColumn ${board.id} telegram_members`);

    await admin(s.api.url, '/admin/faults', { path: `/datasets/${board.id}/columns/*`, method: 'DELETE', action: 'status', status: 500 });
    await s.page.getByRole('button', { name: 'Действия с колонкой «Город компании»' }).click();
    await s.page.getByRole('menuitem', { name: 'Удалить' }).click();
    const ask = s.page.getByRole('alertdialog', { name: 'Удалить колонку «Город компании»?' });
    await ask.getByRole('button', { name: 'Удалить' }).click();
    await ask.getByText('Не удалось изменить доску. Обновите таблицу и попробуйте ещё раз.').waitFor();
  });
});

describe('deleting many rows', () => {
  it('deletes 2500 selected rows in requests of 1000, 1000 and 500', async () => {
    await signIn();
    const made = await admin<{ id: string }>(s.api.url, '/admin/datasets/generate', { rows: 2500 });
    const sizes: number[] = [];
    s.page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith(`/datasets/${made.id}/rows/delete`)) sizes.push(JSON.parse(r.postData() ?? '{}').row_ids.length);
    });
    await openBoard(made.id);
    // The page's rows, then all rows.
    await grid().locator('thead input[type=checkbox]').check();
    await s.page.getByText('Выбрано: 25', { exact: true }).waitFor();
    await s.page.getByTestId('select-all-rows').click();
    await s.page.getByText('Выбрано: 2500', { exact: true }).waitFor();
    await s.page.getByTestId('delete-rows').click();
    await s.page.getByRole('alertdialog', { name: 'Удалить выбранные строки (2500)?' }).getByRole('button', { name: 'Удалить строки' }).click();
    await s.page.getByText('На доске пока нет строк.').waitFor({ timeout: 20_000 });
    expect(sizes).toEqual([1000, 1000, 500]);
  });
});

describe('exports', () => {
  it('downloads the filtered, sorted, visible table as CSV and as the amoCRM layout', async () => {
    await signIn();
    const board = await seeded('Стоматологии: Казань/2025', [
      { company_name: 'ООО "Улыбка"; филиал', phone: '+7 900 000-00-01', city: 'Казань', revenue: 1500000 },
      { company_name: 'Зуб', phone: '', city: 'Казань', revenue: null },
      { company_name: 'Астра', phone: '+7 900 000-00-03', city: 'Самара', revenue: 9 },
    ]);
    await openBoard(board.id);
    await api('POST', `/datasets/${board.id}/view`, { spec: { filters: [{ column_key: 'city', op: 'eq', value: 'казань' }], sort: [{ column_key: 'company_name', dir: 'asc' }], hidden_columns: ['city'] } });
    await expect.poll(count).toBe('Строк: 2 из 3');
    const save = async (testId: string) => {
      await s.page.getByTestId('table-export').click();
      const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.getByTestId(testId).click()]);
      const bytes = await readFile((await download.path())!);
      await s.emit('download', { status: 'saved', file_name: download.suggestedFilename(), url: download.url(), path: '/tmp/x.csv' });
      return { name: download.suggestedFilename(), bytes };
    };
    const plain = await save('export-csv');
    expect(plain.name).toBe('Стоматологии__Казань_2025.csv');
    expect([...plain.bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    expect(plain.bytes.subarray(3).toString('utf8')).toBe(
      'Компания;Телефон;Выручка\r\nЗуб;;\r\n"ООО ""Улыбка""; филиал";+7 900 000-00-01;1500000\r\n',
    );
    await s.page.getByTestId('toast-info').filter({ hasText: 'Стоматологии__Казань_2025.csv' }).first().waitFor();
    const amo = await save('export-amocrm');
    expect(amo.name).toBe('Стоматологии__Казань_2025-amocrm.csv');
    expect(amo.bytes.subarray(3).toString('utf8').split('\r\n')[0]).toBe('Компания;Рабочий телефон;Выручка');
  });

  it('hands the companion tool the filtered rows and imports its findings into the private column', async () => {
    await signIn();
    const board = await seeded('Соцсети', [
      { inn: '7701000061', company_name: 'Альфа', telegram: 'https://t.me/alfa', site: 'alfa.example' },
      { inn: '7701000062', company_name: 'Бета' },
    ]);
    local.importing = {
      cells: { '7701000061': { people: [{ full_name: 'Иванов Иван', profiles: [{ network: 'telegram', confidence: 'high' }] }], checks: [{ network: 'telegram', status: 'ok' }] } },
      summary: { rows: 1, unmatched: 1, networks: { instagram: { people: 0, blocked: 1 }, vk: { people: 0, blocked: 0 }, telegram: { people: 1, blocked: 0 } } },
    };
    await openBoard(board.id);
    await s.page.getByTestId('table-export').click();
    await s.page.getByRole('menuitem', { name: 'Ссылки для grelkin' }).click();
    await s.page.getByTestId('toast-info').filter({ hasText: 'Сохранено: /home/user/leads - grelkin.csv' }).first().waitFor();
    expect(local.handed).toEqual([
      { row_key: '7701000061', cells: { inn: '7701000061', company_name: 'Альфа', telegram: 'https://t.me/alfa' } },
      { row_key: '7701000062', cells: { inn: '7701000062', company_name: 'Бета' } },
    ]);
    await s.page.getByTestId('table-export').click();
    await s.page.getByRole('menuitem', { name: 'Результаты grelkin' }).click();
    await s.page
      .getByTestId('toast-info')
      .filter({ hasText: 'Обновлено строк: 1. ЛПР найдено — Instagram: 0, VK: 0, Telegram: 1. Заблокировано проверок — Instagram: 1, VK: 0, Telegram: 0. Ссылок без строки на доске: 1.' })
      .first()
      .waitFor();
    await expect.poll(() => cell(board.rows[0].id, 'social_lpr').textContent()).toBe('TG: 1');
    expect(await cell(board.rows[1].id, 'social_lpr').textContent()).toBe('—');
  });
});

describe('limits', () => {
  it.each([
    ['a cell nested 10,000 deep', { rows: 30, extra_columns: 3, deep: 10_000 }, '…'],
    ['a 5 MB text cell', { rows: 30, extra_columns: 3, long_text: 5 * 1024 * 1024 }, 'я'.repeat(2000) + '…'],
  ])('shows a board with %s and stays usable', async (_name, spec, shown) => {
    await signIn();
    const made = await admin<{ id: string }>(s.api.url, '/admin/datasets/generate', spec);
    await openBoard(made.id);
    await grid().waitFor();
    const first = grid().locator('tbody tr').first().locator('td[data-key="extra_1"]');
    expect(await first.textContent()).toBe(shown);
    await s.page.getByRole('button', { name: 'Вперёд →' }).click();
    expect(await s.page.getByTestId('table-page').textContent()).toBe('Стр. 2 из 2');
  });

  it('shows a board of 0 rows and one of 100 columns', async () => {
    await signIn();
    const none = await admin<{ id: string }>(s.api.url, '/admin/datasets/generate', { rows: 0 });
    await openBoard(none.id);
    await s.page.getByText('На доске пока нет строк.').waitFor();
    const wide = await admin<{ id: string }>(s.api.url, '/admin/datasets/generate', { rows: 5, extra_columns: 88 });
    await openBoard(wide.id);
    await grid().waitFor();
    expect(await headers()).toHaveLength(100);
  });

  it('keeps up with 100,000 events in one second', async () => {
    await signIn();
    const made = await admin<{ id: string }>(s.api.url, '/admin/datasets/generate', { rows: 1000, extra_columns: 1 });
    await openBoard(made.id);
    await expect.poll(() => streams(made.id)).toBe(1);
    await admin(s.api.url, `/admin/datasets/${made.id}/events`, { burst: { column_key: 'extra_1', count: 100_000, per_second: 100_000 } });
    // The last change of the first row is event 99,000 (every 1000th event lands on it).
    await expect.poll(() => grid().locator('tbody tr').first().locator('td[data-key="extra_1"]').textContent(), { timeout: 20_000 }).toBe('99000');
    await s.page.getByRole('button', { name: 'Вперёд →' }).click();
    expect(await s.page.getByTestId('table-page').textContent()).toBe('Стр. 2 из 40');
    expect(await s.page.getByTestId('table-stale').count()).toBe(0);
  });
});
