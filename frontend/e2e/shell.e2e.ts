// The frame in Debian's chromium against the stand-in server: the header and the dialogs fit the
// window from 1024×640 to 2560×1440 in both languages, dialogs and menus keep the keyboard, and
// the states a user could get stuck in say what is going on and offer a way on.
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { admin, boardAction, chooseWorkspace, useSuite } from './harness';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });

/** Opens a path with the demo token held, as after an earlier sign-in. */
async function openSignedIn(path = '/w/ws_demo') {
  s.desktop.credentials.set('kelpwing.auth_tokens', JSON.stringify({ access: 'dev-token', refresh: '', expiresAt: 0 }));
  await s.page.goto(s.ui.url + path);
}

/**
 * What under `selector` cannot be seen whole: outside the window, or cut off by an ancestor that
 * hides its overflow (the header does). Shortening a text with an ellipsis is allowed, and what a
 * scrolling area scrolls out of sight is not counted. Also a text taller than its button (a label
 * that wrapped).
 */
function hidden(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const name = (el: Element) =>
      `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')} «${(el.textContent ?? '').trim().slice(0, 30)}»`;
    const out: string[] = [];
    const roots = [...document.querySelectorAll(sel)];
    if (roots.length === 0) return [`nothing matches ${sel}`];
    for (const root of roots) {
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const st = getComputedStyle(el);
        if (st.display === 'none' || st.visibility === 'hidden') continue;
        const r = el.getBoundingClientRect();
        if (r.width <= 1 || r.height <= 1) continue; // screen-reader-only parts
        let box = { l: 0, t: 0, r: vw, b: vh };
        let shortened = false;
        for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
          const as = getComputedStyle(a);
          if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
          if (as.textOverflow === 'ellipsis') {
            shortened = true;
            break;
          }
          if (/auto|scroll/.test(as.overflowX + as.overflowY)) break;
          const ar = a.getBoundingClientRect();
          box = { l: Math.max(box.l, ar.left), t: Math.max(box.t, ar.top), r: Math.min(box.r, ar.right), b: Math.min(box.b, ar.bottom) };
        }
        if (shortened) continue;
        if (r.left < box.l - 1 || r.top < box.t - 1 || r.right > box.r + 1 || r.bottom > box.b + 1) {
          out.push(`${name(el)} at ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`);
        }
        if (el.tagName === 'BUTTON' && el.scrollHeight > el.clientHeight + 1) out.push(`${name(el)} wraps`);
      }
    }
    return out;
  }, selector);
}

const sideways = (page: Page) =>
  page.evaluate(() =>
    [document.documentElement, ...document.querySelectorAll('.content')]
      .filter((el) => el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth} > ${el.clientWidth}`),
  );

const SIZES = [
  [1024, 640],
  [1400, 900],
  [2560, 1440],
] as const;

describe('narrow and wide windows', () => {
  it.each([
    ['ru', 'Новая доска', 'Название новой доски', 'Аккаунт'],
    ['en', 'New board', 'Name of the new board', 'Account'],
  ])('keeps the header and the dialogs in the window, in %s', async (locale, create, prompt, accountMenu) => {
    // A workspace with a long name, so the switcher has to shorten it.
    await admin(s.api.url, '/admin/faults', {}, 'DELETE');
    const long = await fetch(`${s.api.url}/accounts/org_alpha/workspaces`, {
      method: 'POST',
      headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json' },
      body: JSON.stringify({ name: `Отдел ${'очень длинных названий '.repeat(4)}`.slice(0, 120) }),
    }).then((r) => r.json());
    await s.page.addInitScript((l) => localStorage.setItem('kelpwing.locale', l), locale);
    await openSignedIn(`/w/${long.id}`);
    await s.page.getByTestId('boards-page').waitFor();
    // The team's usage is in the header too.
    await s.page.getByTestId('team-usage').waitFor();
    for (const [width, height] of SIZES) {
      await s.page.setViewportSize({ width, height });
      for (const ws of [long.id, 'ws_demo']) {
        if (!s.page.url().endsWith(`/w/${ws}`)) {
          await chooseWorkspace(s.page, ws);
          await s.page.getByTestId('boards-page').waitFor();
        }
        expect(await hidden(s.page, '[data-testid="shell-header"]'), `${width}×${height} ${ws}`).toEqual([]);
        expect(await sideways(s.page), `${width}×${height} ${ws}`).toEqual([]);
      }
      await s.page.getByRole('button', { name: create }).first().click();
      await s.page.getByRole('dialog', { name: prompt }).waitFor();
      expect(await hidden(s.page, '[role="dialog"]'), `${width}×${height} dialog`).toEqual([]);
      await s.page.keyboard.press('Escape');
      await s.page.getByRole('button', { name: new RegExp(`^${accountMenu}`) }).click();
      await s.page.getByRole('menu').waitFor();
      expect(await hidden(s.page, '[role="menu"]'), `${width}×${height} menu`).toEqual([]);
      await s.page.keyboard.press('Escape');
      await expect.poll(() => s.page.getByRole('menu').count()).toBe(0);
    }
  });
});

const focusInside = (page: Page, selector: string) =>
  page.evaluate((sel) => !!document.activeElement && !!document.activeElement.closest(sel), selector);

describe('dialogs and menus', () => {
  it('keep the focus inside an open dialog until Escape, which gives it back', async () => {
    await openSignedIn();
    const opener = s.page.getByRole('button', { name: 'Новая доска' });
    await opener.click();
    const dialog = s.page.getByRole('dialog', { name: 'Название новой доски' });
    await dialog.waitFor();
    expect(await focusInside(s.page, '[role="dialog"]')).toBe(true);
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await s.page.keyboard.press(key);
      expect(await focusInside(s.page, '[role="dialog"]'), key).toBe(true);
    }
    // The page behind does not take clicks while the dialog is open.
    expect(await s.page.evaluate(() => getComputedStyle(document.body).pointerEvents)).toBe('none');
    await s.page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => opener.evaluate((b) => b === document.activeElement)).toBe(true);

    // A destructive question: Tab stays between its two buttons, Escape cancels, nothing is deleted.
    await boardAction(s.page, 'Логистика и склады', 'Удалить');
    const ask = s.page.getByRole('alertdialog');
    await ask.waitFor();
    for (let i = 0; i < 4; i++) {
      await s.page.keyboard.press('Tab');
      expect(await focusInside(s.page, '[role="alertdialog"]')).toBe(true);
    }
    await s.page.keyboard.press('Escape');
    await expect.poll(() => ask.count()).toBe(0);
    expect(s.sent.filter((r) => r.startsWith('DELETE'))).toEqual([]);
  });

  it('close the workspace menu on Escape, on a click outside and after a choice', async () => {
    await openSignedIn();
    const trigger = s.page.getByRole('button', { name: 'Пространство ▾' });
    const menu = s.page.getByTestId('workspace-menu');
    await trigger.click();
    await menu.waitFor();
    await s.page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await trigger.evaluate((b) => b === document.activeElement)).toBe(true);

    await trigger.click();
    await menu.waitFor();
    // The menu has settled (it takes the focus), as it has by the time a person clicks elsewhere.
    await expect.poll(() => focusInside(s.page, '[role="menu"]')).toBe(true);
    await s.page.waitForTimeout(50);
    await s.page.mouse.click(500, 400);
    await expect.poll(() => menu.count()).toBe(0);

    // Keyboard only: open, move down to the rename item, choose it.
    await trigger.focus();
    await s.page.keyboard.press('Enter');
    await expect.poll(() => focusInside(s.page, '[role="menu"]')).toBe(true);
    const focused = () => s.page.evaluate(() => document.activeElement?.textContent ?? '');
    // Radix moves the focus a moment after each key, as the next key would find it.
    for (let i = 0; i < 4 && (await focused()) !== 'Переименовать пространство'; i++) {
      const before = await focused();
      await s.page.keyboard.press('ArrowDown');
      await expect.poll(focused).not.toBe(before);
    }
    expect(await focused()).toBe('Переименовать пространство');
    await s.page.keyboard.press('Enter');
    await expect.poll(() => menu.count()).toBe(0);
    const rename = s.page.getByRole('dialog', { name: 'Переименовать пространство' });
    await rename.waitFor();
    expect(await rename.getByRole('textbox').inputValue()).toBe('Мои доски');
    expect(await focusInside(s.page, '[role="dialog"]')).toBe(true);
    await rename.getByRole('button', { name: 'Отмена' }).click();
    await expect.poll(() => rename.count()).toBe(0);
    // The focus is back on the menu's button, and nothing covers the board's buttons any more.
    await expect.poll(() => trigger.evaluate((b) => b === document.activeElement)).toBe(true);
    await s.page.getByTestId('board-menu').first().click();
    await s.page.getByRole('menuitem', { name: 'Переименовать' }).waitFor();
  });

  it('lets a toast be dismissed', async () => {
    await openSignedIn();
    await s.page.getByTestId('boards-page').waitFor();
    await admin(s.api.url, '/admin/faults', { path: '/datasets/*', method: 'GET', action: 'status', status: 403, body: { detail: {} } });
    await boardAction(s.page, 'Логистика и склады', 'Переименовать');
    const toast = s.page.locator('.kw-toast').filter({ has: s.page.getByTestId('toast-error') });
    await toast.waitFor();
    await toast.getByRole('button', { name: 'Закрыть' }).click();
    await expect.poll(() => toast.count()).toBe(0);
  });
});

describe('states a user could get stuck in', () => {
  it.each([
    ['no connection', { action: 'cut' }],
    ['a 503', { action: 'status', status: 503, body: { detail: 'maintenance' } }],
  ])('with tokens held and %s at start, says the server is unreachable and gets in once it is back', async (_name, fault) => {
    await admin(s.api.url, '/admin/faults', { path: '/auth/me', method: 'GET', ...fault });
    await openSignedIn();
    const screen = s.page.getByTestId('unreachable-screen');
    await screen.waitFor();
    expect(await screen.getByRole('alert').textContent()).toBe(
      'Вход сохранён, но сервер сейчас не отвечает. Проверьте соединение: попытка повторяется каждые 10 секунд.',
    );
    expect(await s.page.getByTestId('login-screen').count()).toBe(0);
    expect(s.desktop.credentials.has('kelpwing.auth_tokens')).toBe(true);
    await screen.getByRole('button', { name: 'Повторить' }).click();
    await s.page.getByTestId('boards-page').waitFor();
  });

  it.each([
    ['no workspaces', { status: 200, body: [] }, 'no-workspaces', 'Нет доступных пространств.'],
    ['a 500', { status: 500, body: { detail: 'boom' } }, 'accounts-failed',
      'Сервер Kelpwing ответил ошибкой (500). Повторите чуть позже: если ошибка не пройдёт, напишите в поддержку.'],
  ])('with %s in the accounts, says so instead of loading forever', async (_name, answer, id, text) => {
    await admin(s.api.url, '/admin/faults', { path: '/accounts', method: 'GET', action: 'status', count: 50, ...answer });
    await openSignedIn();
    const screen = s.page.getByTestId(id);
    await screen.waitFor();
    expect(await screen.textContent()).toContain(text);
    expect(await s.page.getByText('Загрузка…').count()).toBe(0);
    expect(await s.page.getByText('Сервер недоступен', { exact: false }).count()).toBe(0);
    await admin(s.api.url, '/admin/faults', {}, 'DELETE');
    if (id === 'accounts-failed') {
      await screen.getByRole('button', { name: 'Повторить' }).click();
      await s.page.getByTestId('boards-page').waitFor();
    }
  });

  it('lets the sign-in wait be cancelled, and the sign-in page opened again', async () => {
    s.desktop.play = async () => {}; // the user has not finished in the browser
    await s.page.goto(s.ui.url);
    await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
    await s.page.getByText('Завершите вход в открывшемся браузере…').waitFor();
    await s.page.getByRole('button', { name: 'Открыть страницу входа снова' }).click();
    await expect.poll(() => s.desktop.opened.length).toBe(2);
    expect(s.desktop.opened[1]).toBe(s.desktop.opened[0]);
    await s.page.getByRole('button', { name: 'Отменить вход' }).click();
    await s.page.getByRole('button', { name: 'Войти через VK' }).waitFor();
    expect(await s.page.getByRole('alert').count()).toBe(0);
    // The receiver is gone: a late redirect to it reaches nothing.
    const port = new URL(new URL(s.desktop.opened[0]).searchParams.get('redirect_uri')!).port;
    await expect(fetch(`http://127.0.0.1:${port}/?access_token=a&refresh_token=r`)).rejects.toThrow();
    s.desktop.play = async (url) => void (await fetch(url));
    await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
    await s.page.getByTestId('boards-page').waitFor();
  });

  it('says once, in one plain line, that the system keyring is missing', async () => {
    const dbus = 'org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided';
    const fail = () => {
      throw new Error(dbus);
    };
    s.desktop.services = { CredentialService: { Get: fail, Set: fail, Delete: fail } };
    await s.page.goto(s.ui.url);
    await s.page.getByTestId('login-screen').waitFor();
    const toasts = s.page.getByTestId('toast-error');
    await expect.poll(() => toasts.allTextContents()).toEqual([
      'Хранилище паролей системы недоступно: вход сохранится только до закрытия окна.',
    ]);
    // Signing in stores (and fails to store) again: no second word of it.
    await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
    await s.page.getByTestId('boards-page').waitFor();
    expect((await toasts.allTextContents()).length).toBeLessThanOrEqual(1);
    expect(await s.page.getByText('DBus', { exact: false }).count()).toBe(0);
  });

  it('names the window in the interface language', async () => {
    await openSignedIn();
    await s.page.getByTestId('boards-page').waitFor();
    expect(await s.page.title()).toBe('Келпвинг');
    await s.page.getByRole('button', { name: 'English' }).click();
    await expect.poll(() => s.page.title()).toBe('Kelpwing');
    expect(await s.page.evaluate(() => document.documentElement.lang)).toBe('en');
    await s.page.reload();
    await expect.poll(() => s.page.title()).toBe('Kelpwing');
  });
});
