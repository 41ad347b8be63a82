// Board tools and the frame's extras in Debian's chromium against the stand-in server: the CSV
// import dialog, retrying failed cells, the assistant's access following the workspace, and the
// getting-started guide.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { admin, boardAction, chooseWorkspace, useSuite } from './harness';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });

async function signIn(path = '') {
  await s.page.goto(s.ui.url + path);
  await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await s.page.getByTestId('boards-page').waitFor();
}

// A board made through the API (as another window would), in the demo workspace.
async function board(body: Record<string, unknown>): Promise<{ id: string; rows: { cells: Record<string, { status: string }> }[] }> {
  const res = await fetch(`${s.api.url}/datasets`, {
    method: 'POST',
    headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json' },
    body: JSON.stringify({ workspace_id: 'ws_demo', ...body }),
  });
  expect(res.status).toBe(201);
  return res.json();
}
const read = async (id: string) => (await fetch(`${s.api.url}/datasets/${id}`, { headers: { authorization: 'Bearer dev-token' } })).json();

const csv = (name: string, text: string | Buffer) => ({ name, mimeType: 'text/csv', buffer: Buffer.isBuffer(text) ? text : Buffer.from(text) });

describe('CSV import', () => {
  it('checks a file, lists its errors, then adds only the new companies of a corrected one', async () => {
    const b = await board({ name: 'Импорт e2e', rows: [{ inn: '7707083893' }], columns: ['inn', 'company_name'] });
    await signIn();
    await boardAction(s.page, 'Импорт e2e', 'Импорт CSV');
    const dialog = s.page.getByTestId('import-dialog');
    const submit = dialog.getByRole('button', { name: /^Добавить компании/ });

    // Not a CSV by name: refused here, nothing sent.
    await dialog.getByTestId('import-file').setInputFiles(csv('list.xlsx', 'inn\n'));
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('Выберите CSV-файл размером до 1 МБ.');
    // Windows-1251 bytes: not UTF-8.
    await dialog.getByTestId('import-file').setInputFiles(csv('cp1251.csv', Buffer.from([0x69, 0x6e, 0x6e, 0x0a, 0xc8, 0xcd, 0xcd])));
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(
      'Не удалось проверить файл. Нужен CSV в кодировке UTF-8. Проверьте соединение и доступ к доске.');
    expect(s.sent.filter((r) => r.includes('/imports'))).toEqual([]);

    // A file with a bad line: listed by line; nothing can be added.
    await dialog.getByTestId('import-file').setInputFiles(csv('companies.csv', 'inn\n7736207543\n12345\n'));
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('Строка 3: «12345» — не ИНН: нужно 10 или 12 цифр.');
    expect(await submit.isDisabled()).toBe(true);

    // The corrected file: one already on the board, one repeated, two new.
    await dialog.getByTestId('import-file').setInputFiles(csv('companies.csv', 'inn\n7736207543\n7707083893\n7736207543\n500100732259\n'));
    await expect.poll(() => dialog.getByTestId('import-preview').textContent()).toContain(
      'Строк с ИНН: 4. Новых: 2. Уже есть или повторяются: 2.');
    expect(await submit.textContent()).toBe('Добавить компании (2)');
    await submit.click();
    await expect.poll(() => s.page.getByTestId('toast-info').last().textContent()).toBe('Добавлено компаний: 2.');
    expect(await dialog.count()).toBe(0);
    expect((await read(b.id)).rows.map((r: { row_key: string }) => r.row_key)).toEqual(['7707083893', '7736207543', '500100732259']);
    expect(s.sent.filter((r) => r.includes('/imports'))).toEqual([
      `POST /datasets/${b.id}/imports/preview`, `POST /datasets/${b.id}/imports/preview`, `POST /datasets/${b.id}/imports`,
    ]);
  });

  it('saves the example through the desktop in the interface language, and shows an import refused by the server', async () => {
    await board({ name: 'Пример e2e', rows: [], columns: ['inn'] });
    await signIn();
    await boardAction(s.page, 'Пример e2e', 'Импорт CSV');
    const dialog = s.page.getByTestId('import-dialog');
    await dialog.getByRole('button', { name: 'Скачать пример' }).click();
    await expect.poll(() => s.page.getByTestId('toast-info').last().textContent()).toBe('Пример CSV сохранён.');
    expect(s.desktop.examples).toEqual(['ru']);

    await dialog.getByTestId('import-file').setInputFiles(csv('companies.csv', 'inn\n7736207543\n'));
    await dialog.getByTestId('import-preview').waitFor();
    await admin(s.api.url, '/admin/faults', { path: '/datasets/*', method: 'POST', action: 'status', status: 403, body: { detail: { code: 'forbidden' } } });
    await dialog.getByRole('button', { name: 'Добавить компании (1)' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(
      'Не удалось импортировать компании. Проверьте доступ к доске и попробуйте ещё раз: дубли не добавятся.');
    // The dialog stays open with the checked file, and closes once nothing runs.
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    expect(await dialog.count()).toBe(0);
  });
});

describe('retrying failed cells', () => {
  it('says when there is nothing to retry, and refills a board\'s failed cells after confirmation', async () => {
    // The phone cells fail: the enrichments run out while the board is filled.
    await admin(s.api.url, '/admin/quotas', { enrichments: 0 });
    const b = await board({ name: 'Ошибки e2e', rows: [{ inn: '7707083893' }, { inn: '7736207543' }], columns: ['inn', 'phone'] });
    await expect.poll(async () => (await read(b.id)).rows.map((r: { cells: { phone: { status: string } } }) => r.cells.phone.status).join()).toBe('error,error');
    await admin(s.api.url, '/admin/quotas', { enrichments: 1000 });
    await signIn();

    await boardAction(s.page, 'Логистика и склады', 'Перезапустить ошибки');
    await expect.poll(() => s.page.getByTestId('toast-info').last().textContent()).toBe('Упавших ячеек нет.');

    await boardAction(s.page, 'Ошибки e2e', 'Перезапустить ошибки');
    const ask = s.page.getByRole('alertdialog', {
      name: 'Ячеек с ошибкой на этой доске: 2. Они будут заполнены заново, обогащения резервируются как при заполнении колонки.',
    });
    await ask.getByRole('button', { name: 'Перезапустить' }).click();
    await expect.poll(() => s.page.getByTestId('toast-info').last().textContent()).toBe('Перезапущено: 2.');
    await expect.poll(async () => (await read(b.id)).rows.map((r: { cells: { phone: { status: string } } }) => r.cells.phone.status).join()).toBe('done,done');
    expect(s.sent.filter((r) => r.endsWith('/retry-failed'))).toHaveLength(3);
  });
});

describe('frame', () => {
  it('reloads the assistant access when the workspace changes', async () => {
    await signIn();
    // Available goes without saying; a workspace without the assistant says so.
    await expect.poll(() => s.sent.filter((r) => r === 'GET /llm/access').length).toBe(1);
    expect(await s.page.getByTestId('access-status').count()).toBe(0);
    await chooseWorkspace(s.page, 'ws_beta');
    await expect.poll(() => s.page.getByTestId('access-status').textContent()).toBe(
      'Ассистент недоступен: Доступа к ассистенту Kelpwing нет.');
    expect(s.sent.filter((r) => r === 'GET /llm/access')).toHaveLength(2);
    // An old server without the endpoint: its own text.
    await admin(s.api.url, '/admin/faults', { path: '/llm/access', method: 'GET', action: 'status', status: 404 });
    await chooseWorkspace(s.page, 'ws_alpha');
    await expect.poll(() => s.page.getByTestId('access-status').textContent()).toBe(
      'Серверу нужно обновление для проверки доступа к ассистенту. Напишите в поддержку.');
  });

  it('shows the getting-started guide once, step by step, until it is finished', async () => {
    await signIn();
    const guide = s.page.getByTestId('tutorial');
    await guide.getByRole('heading', { name: 'Пространства' }).waitFor();
    await guide.getByRole('button', { name: 'Дальше' }).click();
    await guide.getByRole('heading', { name: 'Доски' }).waitFor();
    await guide.getByRole('button', { name: 'Пропустить' }).click();
    expect(await guide.count()).toBe(0);
    await s.page.reload();
    await s.page.getByTestId('boards-page').waitFor();
    expect(await s.page.getByTestId('tutorial').count()).toBe(0);
  });

  it('toasts the desktop\'s word on a saved or failed download, and nothing on a cancelled one', async () => {
    await signIn();
    await s.emit('download', { status: 'cancelled', file_name: 'лиды.csv' });
    await s.emit('download', [{ status: 'saved', file_name: 'лиды.csv', path: '/home/u/лиды.csv' }]);
    await expect.poll(() => s.page.getByTestId('toast-info').allTextContents()).toEqual(['Файл «лиды.csv» сохранён.']);
    await s.emit('download', { status: 'failed', file_name: 'лиды.csv', error: 'не удалось сохранить файл: нет места' });
    await expect.poll(() => s.page.getByTestId('toast-error').last().textContent()).toBe(
      'Файл «лиды.csv» не сохранён: не удалось сохранить файл: нет места');
  });

  it('follows the update from the offer to the restart', async () => {
    s.desktop.update = {
      supported: true, currentVersion: '0.1.4', availableVersion: '0.1.5', notes: '', status: 'available', sizeBytes: 0, downloaded: 0, error: '',
    };
    await signIn();
    const notice = s.page.getByTestId('update-notice');
    await expect.poll(() => notice.textContent()).toBe('Доступна версия 0.1.5.Установить');
    await notice.getByRole('button', { name: 'Установить' }).click();
    await expect.poll(() => s.desktop.updateCalls).toEqual(['Install']);
    s.desktop.update = { ...s.desktop.update, status: 'downloading', sizeBytes: 2000, downloaded: 500 };
    await s.emit('update', null);
    await expect.poll(() => notice.textContent()).toBe('Загружаю обновление: 25%');
    s.desktop.update = { ...s.desktop.update, status: 'ready' };
    await s.emit('update', null);
    await notice.getByRole('button', { name: 'Перезапустить' }).click();
    await expect.poll(() => s.page.getByTestId('toast-error').last().textContent()).toBe(
      'Не удалось перезапустить приложение: программа установки не найдена');
  });
});
