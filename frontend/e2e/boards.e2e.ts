// Sign-in, workspaces and boards in Debian's chromium against the stand-in server.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { admin, boardAction, chooseWorkspace, useSuite } from './harness';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });

async function signIn() {
  await s.page.goto(s.ui.url);
  await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await s.page.getByTestId('boards-page').waitFor();
}

const boardNames = () => s.page.getByTestId('board-card').locator('.board-card__name').allTextContents();

describe('sign-in', () => {
  it('signs in through the loopback receiver, keeps the tokens in the credential store and lands on the boards', async () => {
    await signIn();
    expect(s.desktop.opened[0]).toMatch(new RegExp(`^${s.api.url}/auth/yandex/login\\?redirect_uri=http://localhost:\\d+$`));
    expect(new URL(s.page.url()).pathname).toBe('/w/ws_demo');
    expect(await boardNames()).toHaveLength(3);
    const stored = JSON.parse(s.desktop.credentials.get('kelpwing.auth_tokens')!);
    expect(stored.access).toMatch(/^tok_/);
    expect(stored.expiresAt).toBeGreaterThan(Date.now());
    expect(await s.page.evaluate(() => JSON.stringify(localStorage))).not.toContain(stored.access);
  });

  it.each([
    ['without a refresh token', '/?access_token=abc&expires_in=60'],
    ['with no query', '/'],
  ])('refuses a redirect %s and stays on the login screen', async (_name, path) => {
    s.desktop.play = async (url) => {
      const port = new URL(new URL(url).searchParams.get('redirect_uri')!).port;
      await fetch(`http://127.0.0.1:${port}${path}`);
    };
    await s.page.goto(s.ui.url);
    await s.page.getByRole('button', { name: 'Войти через VK' }).click();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('Сервер входа не вернул токены. Попробуйте ещё раз.');
    await s.page.getByTestId('login-screen').waitFor();
    expect(s.desktop.credentials.size).toBe(0);
  });

  it('refreshes an expired token once and goes on', async () => {
    const { token, refresh_token } = await admin<{ token: string; refresh_token: string }>(s.api.url, '/admin/tokens', { ttl_seconds: -1 });
    // The stored lifetime is unknown (0): the page learns of the expiry from the server's 401.
    s.desktop.credentials.set('kelpwing.auth_tokens', JSON.stringify({ access: token, refresh: refresh_token, expiresAt: 0 }));
    await s.page.goto(`${s.ui.url}/w/ws_demo`);
    await s.page.getByTestId('boards-page').waitFor();
    expect(s.sent.filter((s) => s === 'POST /auth/refresh')).toHaveLength(1);
    expect(s.sent.slice(0, 3)).toEqual(['GET /auth/me', 'POST /auth/refresh', 'GET /auth/me']);
    expect(JSON.parse(s.desktop.credentials.get('kelpwing.auth_tokens')!).access).not.toBe(token);
  });
});

describe('boards', () => {
  it('creates, renames and deletes a board', async () => {
    await signIn();
    await s.page.getByRole('button', { name: 'Новая доска' }).click();
    await s.page.getByRole('textbox', { name: 'Название новой доски' }).fill('  Поставщики бетона ');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await s.page.getByTestId('board-view').getByRole('heading', { name: 'Поставщики бетона' }).waitFor();
    await s.page.getByTestId('lead-table').waitFor();
    await s.page.getByRole('button', { name: '← Все доски' }).click();

    await boardAction(s.page, 'Поставщики бетона', 'Переименовать');
    const input = s.page.getByRole('textbox', { name: 'Новое название доски' });
    expect(await input.inputValue()).toBe('Поставщики бетона');
    // 201 characters: refused in the dialog, nothing s.sent.
    await input.fill('я'.repeat(201));
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('Название не длиннее 200 символов.');
    expect(s.sent.filter((s) => s.startsWith('PATCH'))).toEqual([]);
    await input.fill('Бетон и кирпич');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await s.page.getByTestId('board-card').filter({ hasText: 'Бетон и кирпич' }).waitFor();

    await boardAction(s.page, 'Бетон и кирпич', 'Удалить');
    const ask = s.page.getByRole('alertdialog', { name: 'Удалить доску «Бетон и кирпич»? Это нельзя отменить.' });
    await ask.waitFor();
    // A destructive question: a red "Удалить", and focus starts on "Отмена".
    expect(await ask.getByRole('button', { name: 'Отмена' }).evaluate((b) => b === document.activeElement)).toBe(true);
    await ask.getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(boardNames).not.toContain('Бетон и кирпич');
    expect(await boardNames()).toHaveLength(3);
  });

  it.each([
    ['a 403', { status: 403, body: { detail: { code: 'forbidden' } } },
      'Для этого действия недостаточно прав. Обратитесь к владельцу или администратору команды.'],
    ['an HTML page instead of JSON', { status: 200, body: '<!doctype html><title>proxy</title>' },
      'Сервер ответил не так, как ожидалось. Обновите приложение или повторите позже.'],
  ])('shows %s from the server as a message and changes nothing', async (_name, fault, text) => {
    await signIn();
    const before = await boardNames();
    await admin(s.api.url, '/admin/faults', { path: '/datasets/*', method: 'GET', action: 'status', ...fault });
    await boardAction(s.page, before[0], 'Переименовать');
    await expect.poll(() => s.page.getByTestId('toast-error').first().textContent()).toBe(text);
    expect(await s.page.getByRole('dialog').count()).toBe(0);
    expect(await boardNames()).toEqual(before);
  });

  it('keeps the name when the board changed while the rename dialog was open', async () => {
    await signIn();
    await boardAction(s.page, 'Логистика и склады', 'Переименовать');
    const input = s.page.getByRole('textbox', { name: 'Новое название доски' });
    await input.waitFor();
    // Someone else renames the board meanwhile.
    const res = await fetch(`${s.api.url}/datasets/ds_2`, {
      method: 'PATCH',
      headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'Склады (новое)', version: 1 }),
    });
    expect(res.status).toBe(200);
    await input.fill('Моё имя');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await expect.poll(() => s.page.getByRole('alert').textContent()).toBe('Доску успели изменить. Обновите список и повторите.');
    await s.page.getByRole('button', { name: 'Отмена' }).click();
    await expect.poll(boardNames).toContain('Склады (новое)');
    expect(await boardNames()).not.toContain('Моё имя');
  });

  it('switches to a team workspace with its usage in the header and keeps the address in step', async () => {
    await signIn();
    await chooseWorkspace(s.page, 'ws_alpha');
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/w/ws_alpha');
    await s.page.getByTestId('boards-empty').getByText('Досок пока нет').waitFor();
    await expect.poll(() => s.page.getByTestId('team-usage').textContent()).toMatch(/Обогащения: \d+ из 100000.*Ассистент: осталось \d+%/);
    // A workspace the user has no access to lands on the personal one.
    await s.page.goto(`${s.ui.url}/w/ws_gone/boards/ds_1`);
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/w/ws_demo');
  });
});
