// The customer profile, its assistant and the lead warmth in Debian's chromium against the
// stand-in server (its scripted model answers the profile assistant).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { admin, useSuite } from './harness';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });

async function open(path: string) {
  await s.page.goto(s.ui.url);
  await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await s.page.getByTestId('boards-page').waitFor();
  await s.page.goto(s.ui.url + path);
}

const api = async <T = Record<string, unknown>>(method: string, path: string, body?: unknown, workspace?: string): Promise<T> => {
  const res = await fetch(s.api.url + path, {
    method,
    headers: { authorization: 'Bearer dev-token', 'content-type': 'application/json', ...(workspace && { 'x-kelpwing-workspace': workspace }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await res.json()) as T;
};

// A paste into the focused element, as the system clipboard delivers it.
const paste = (text: string) =>
  s.page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);

const chips = () => s.page.getByTestId('icp-sites').locator('.icp-chip span').allTextContents();
const puts = () => s.sent.filter((x) => x === 'PUT /icp');

describe('customer profile', () => {
  it('is filled by hand with the site list rules and saved', async () => {
    await open('/w/ws_alpha/client');
    await s.page.getByText('Профиль ещё не заполнен.').waitFor();
    await s.page.getByRole('button', { name: 'Изменить профиль' }).click();
    const save = s.page.getByRole('button', { name: 'Сохранить профиль' });
    expect(await save.isDisabled()).toBe(true);
    await s.page.getByRole('textbox', { name: 'Описание' }).fill('Продаём ткани швейным фабрикам от 50 сотрудников.');
    const sites = s.page.getByRole('textbox', { name: 'Добавить сайт' });
    await sites.click();
    await paste('alpha, Beta; ALPHA gamma');
    expect(await chips()).toEqual(['alpha', 'Beta', 'gamma']);
    // A paste joins what is typed: "zeta" + ".ru eta.ru".
    await sites.pressSequentially('zeta');
    await paste('.ru eta.ru');
    await sites.pressSequentially('delta.ru');
    await sites.press('Enter');
    await sites.press('Backspace');
    await sites.pressSequentially('omega.ru,');
    await sites.pressSequentially('last.ru');
    // Leaving the input adds what was typed.
    await s.page.getByRole('textbox', { name: 'Описание' }).click();
    expect(await chips()).toEqual(['alpha', 'Beta', 'gamma', 'zeta.ru', 'eta.ru', 'omega.ru', 'last.ru']);
    expect(await s.page.getByTestId('icp-sites-hint').textContent()).toContain('7 из 20');
    await save.click();
    await s.page.getByTestId('toast-info').filter({ hasText: 'Профиль сохранён. Пересчитайте теплоту на досках.' }).waitFor();
    await s.page.getByTestId('icp-view').getByText('Продаём ткани швейным фабрикам от 50 сотрудников.').waitFor();
    expect(await api('GET', '/icp', undefined, 'ws_alpha')).toMatchObject({ client_sites: ['alpha', 'Beta', 'gamma', 'zeta.ru', 'eta.ru', 'omega.ru', 'last.ru'] });
  });

  it('refuses a description of 4001 characters and a pasted list of 10,000 sites, sending nothing', async () => {
    await open('/w/ws_alpha/client');
    await s.page.getByRole('button', { name: 'Изменить профиль' }).click();
    const description = s.page.getByRole('textbox', { name: 'Описание' });
    await description.fill('я'.repeat(4001));
    await s.page.getByText('Описание длиннее 4000 символов: сократите его на 1.').waitFor();
    const save = s.page.getByRole('button', { name: 'Сохранить профиль' });
    expect(await save.isDisabled()).toBe(true);
    await description.fill('Продаём ткани.');
    await s.page.getByRole('textbox', { name: 'Добавить сайт' }).click();
    await paste(Array.from({ length: 10_000 }, (_, i) => `s${i}.ru`).join('\n'));
    await expect.poll(() => s.page.getByTestId('icp-sites-hint').textContent()).toBe('Сайтов 10000, можно не больше 20: уберите лишние.');
    await s.page.getByText('и ещё 9900').waitFor();
    expect(await save.isDisabled()).toBe(true);
    expect(puts()).toEqual([]);
  });

  it('shows the refusal of a save by the server and keeps the form', async () => {
    await open('/w/ws_alpha/client');
    await s.page.getByRole('button', { name: 'Изменить профиль' }).click();
    await s.page.getByRole('textbox', { name: 'Описание' }).fill('Продаём ткани и фурнитуру.');
    for (const [fault, text] of [
      [{ status: 403, body: { detail: { code: 'forbidden' } } }, 'Менять профиль могут владелец, администраторы и редакторы.'],
      [{ status: 500 }, 'Не удалось сохранить профиль. Проверьте соединение и попробуйте ещё раз.'],
    ] as const) {
      await admin(s.api.url, '/admin/faults', { path: '/icp', method: 'PUT', action: 'status', ...fault });
      await s.page.getByRole('button', { name: 'Сохранить профиль' }).click();
      await expect.poll(() => s.page.getByTestId('icp-save-error').textContent()).toBe(text);
    }
    expect(await s.page.getByRole('textbox', { name: 'Описание' }).inputValue()).toBe('Продаём ткани и фурнитуру.');
  });

  it('shows a viewer the profile without an edit button', async () => {
    await api('PUT', '/icp', { description: 'Консалтинг для ритейла.' }, 'ws_alpha');
    await open('/w/ws_beta/client');
    await s.page.getByText('Профиль ещё не заполнен.').waitFor();
    await s.page.getByText('Менять профиль могут владелец, администраторы и редакторы.').waitFor();
    expect(await s.page.getByRole('button', { name: 'Изменить профиль' }).count()).toBe(0);
    // The assistant's address does not open the form for a viewer either.
    await s.page.goto(`${s.ui.url}/w/ws_beta/client/assistant`);
    await s.page.getByTestId('icp-view').waitFor();
    expect(await s.page.getByTestId('icp-form').count()).toBe(0);
  });
});

describe('profile assistant', () => {
  it('drafts the profile in a conversation; the draft is applied and saved', async () => {
    await open('/w/ws_alpha/client');
    await s.page.getByRole('button', { name: 'Изменить профиль' }).click();
    await s.page.getByTestId('icp-open-assistant').click();
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/w/ws_alpha/client/assistant');
    await s.page.getByText('Пока открыт ассистент, поля меняются только его предложениями.').waitFor();
    expect(await s.page.getByRole('textbox', { name: 'Описание' }).getAttribute('readonly')).not.toBeNull();

    const input = s.page.getByRole('textbox', { name: 'Сообщение ассистенту' });
    await input.fill('Продаём промышленные швейные машины фабрикам');
    await input.press('Enter');
    await s.page.getByTestId('icp-draft').first().waitFor();
    await input.fill('Наши клиенты: tkani.example, shvey.example /fence');
    await s.page.getByRole('button', { name: 'Отправить' }).click();
    await expect.poll(() => s.page.getByTestId('icp-draft').count()).toBe(2);
    await s.page.getByTestId('icp-draft').nth(1).getByRole('button', { name: 'Подставить в форму' }).click();
    await s.page.getByText('Подставлено в форму. Проверьте и сохраните.').waitFor();
    expect(await s.page.getByRole('textbox', { name: 'Описание' }).inputValue()).toBe('Продаём промышленные швейные машины фабрикам. Наши клиенты:.');
    expect(await chips()).toEqual(expect.arrayContaining(['tkani.example', 'shvey.example']));

    // Back to editing by hand: the applied fields stay and can be changed.
    await s.page.getByRole('button', { name: 'Править вручную' }).click();
    await expect.poll(() => new URL(s.page.url()).pathname).toBe('/w/ws_alpha/client');
    expect(await s.page.getByRole('textbox', { name: 'Описание' }).getAttribute('readonly')).toBeNull();
    await s.page.getByRole('button', { name: 'Сохранить профиль' }).click();
    await s.page.getByTestId('toast-info').filter({ hasText: 'Профиль сохранён.' }).waitFor();
    expect(await api('GET', '/icp', undefined, 'ws_alpha')).toMatchObject({
      description: 'Продаём промышленные швейные машины фабрикам. Наши клиенты:.',
      client_sites: expect.arrayContaining(['tkani.example', 'shvey.example']),
    });
  });

  it.each([
    ['plain prose', '/prose', 'Ассистент ответил в неожиданном формате. Попробуйте ещё раз.'],
    ['an answer of a megabyte', '/huge', 'Ассистент ответил в неожиданном формате. Попробуйте ещё раз.'],
    ['a nested object among the sites', '/nested', 'Ассистент ответил в неожиданном формате. Попробуйте ещё раз.'],
  ])('puts the message back after %s and changes nothing', async (_name, word, text) => {
    await open('/w/ws_alpha/client/assistant');
    const description = await s.page.getByRole('textbox', { name: 'Описание' }).inputValue();
    const input = s.page.getByRole('textbox', { name: 'Сообщение ассистенту' });
    await input.fill(`Расскажу о себе ${word}`);
    await input.press('Enter');
    await expect.poll(() => s.page.getByTestId('icp-assistant-error').textContent()).toBe(text);
    expect(await input.inputValue()).toBe(`Расскажу о себе ${word}`);
    expect(await s.page.getByTestId('icp-line-user').count()).toBe(0);
    expect(await s.page.getByRole('textbox', { name: 'Описание' }).inputValue()).toBe(description);
  });
});

describe('profile assistant and the model settings', () => {
  const withModel = (model: string) =>
    s.page.addInitScript((m) => localStorage.setItem('kelpwing.settings', JSON.stringify({ model: m })), model);

  it('talks over the Responses API to a model that speaks it', async () => {
    await withModel('kelpwing-script-responses');
    await open('/w/ws_alpha/client/assistant');
    const input = s.page.getByRole('textbox', { name: 'Сообщение ассистенту' });
    await input.fill('Продаём упаковку пекарням');
    await input.press('Enter');
    await s.page.getByTestId('icp-draft').getByText('Продаём упаковку пекарням.').waitFor();
    expect(s.sent).toContain('POST /llm/v1/responses');
    expect(s.sent).not.toContain('POST /llm/v1/chat/completions');
  });

  it('refuses to send without a model the server offers', async () => {
    await withModel('gone-model');
    await open('/w/ws_alpha/client/assistant');
    const input = s.page.getByRole('textbox', { name: 'Сообщение ассистенту' });
    await input.fill('Продаём упаковку');
    await input.press('Enter');
    await expect.poll(() => s.page.getByTestId('icp-assistant-error').textContent()).toBe('Ассистент сейчас недоступен: проверьте модель и тариф.');
    expect(await input.inputValue()).toBe('Продаём упаковку');
    expect(s.sent.filter((x) => x.startsWith('POST /llm/v1/'))).toEqual([]);
  });
});

describe('lead warmth', () => {
  let board = '';
  beforeAll(async () => {
    const rows = ['7701000001', '7701000002', '7701000003'].map((inn) => ({ inn }));
    board = (await api<{ id: string }>('POST', '/datasets', { name: 'Пекарни', workspace_id: 'ws_demo', rows, columns: ['inn'] })).id;
  });

  it('sends a board without a profile to the profile screen and back, then fills the column', async () => {
    await open(`/w/ws_demo/boards/${board}`);
    await s.page.getByTestId('heat-open').click();
    await s.page.getByText('Заполните профиль, чтобы посчитать теплоту лидов на доске.', { exact: false }).waitFor();
    expect(new URL(s.page.url()).pathname).toBe('/w/ws_demo/client');
    await s.page.getByRole('textbox', { name: 'Описание' }).fill('Продаём оборудование для пекарен и типографий.');
    await s.page.getByRole('button', { name: 'Сохранить и посчитать теплоту' }).click();
    const dialog = s.page.getByTestId('heat-dialog');
    await dialog.waitFor();
    expect(new URL(s.page.url()).pathname).toBe(`/w/ws_demo/boards/${board}`);
    await dialog.getByText('На доску добавится колонка «Теплота лида»', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Посчитать теплоту' }).click();
    await expect.poll(() => dialog.getByTestId('heat-started').textContent()).toMatch(
      /^Колонка «Теплота лида» добавлена, считается компаний: 3\. Оценки появятся в таблице сами\. На большой доске это занимает до часа\.$/,
    );
    // The job fills the column; afterwards there is nothing to recompute.
    await expect
      .poll(async () => (await api<{ rows: { cells: Record<string, { status: string }> }[] }>('GET', `/datasets/${board}`)).rows.every((r) => r.cells.kelpwing?.status === 'done'), { timeout: 30_000 })
      .toBe(true);
    await dialog.getByRole('button', { name: 'Закрыть' }).first().click();
    await s.page.getByTestId('heat-open').click();
    await s.page.getByTestId('heat-dialog').getByText('Теплота на доске посчитана по текущему профилю. Новые компании оцениваются сами.').waitFor();
    expect(await s.page.getByTestId('heat-start').isDisabled()).toBe(true);
  });

  it('with a changed profile queues the refill, and shows the start errors', async () => {
    await api('PUT', '/icp', { description: 'Продаём оборудование для пекарен.' }, 'ws_demo');
    await open(`/w/ws_demo/boards/${board}`);
    await s.page.getByTestId('heat-open').click();
    const dialog = s.page.getByTestId('heat-dialog');
    await dialog.getByText('Пересчитать по текущему профилю: 3.').waitFor();
    for (const [fault, text] of [
      [{ status: 403, body: { detail: { code: 'forbidden' } } }, 'Считать теплоту могут участники, которым можно менять доску.'],
      [{ status: 429, body: { detail: { code: 'quota_exhausted' } } }, 'Не хватает обогащений или попыток для этого запуска. Проверьте лимиты тарифа.'],
      [{ status: 500 }, 'Не удалось запустить расчёт теплоты. Попробуйте ещё раз.'],
    ] as const) {
      await admin(s.api.url, '/admin/faults', { path: `/datasets/${board}/heat`, method: 'POST', action: 'status', ...fault });
      await dialog.getByRole('button', { name: 'Посчитать теплоту' }).click();
      await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(text);
    }
    await dialog.getByRole('button', { name: 'Посчитать теплоту' }).click();
    await expect.poll(() => dialog.getByTestId('heat-started').textContent()).toMatch(/^Пересчитывается компаний: 3\./);
  });

  it('saves an answer on a score, clears it when chosen again, and shows a refusal', async () => {
    const rows = async () => (await api<{ rows: { id: string; cells: Record<string, { status: string; value: unknown }> }[] }>('GET', `/datasets/${board}`)).rows;
    await expect.poll(async () => (await rows()).every((r) => r.cells.kelpwing?.status === 'done'), { timeout: 30_000 }).toBe(true);
    const first = (await rows())[0];
    const feedback = async () => (await api<{ columns: { kelpwing: { rows: Record<string, { feedback: unknown }> } } }>('GET', `/datasets/${board}/heat`)).columns.kelpwing.rows[first.id].feedback;
    await open(`/w/ws_demo/boards/${board}`);
    await s.page.locator('.lt-heat__score').first().click();
    const panel = s.page.getByTestId('heat-panel');
    await panel.getByText('Подходит ли вам эта компания?').waitFor();
    expect(await panel.getByTestId('heat-score').textContent()).toContain(`Теплота лида: ${first.cells.kelpwing.value}/100`);
    const fits = panel.getByRole('button', { name: 'Подходит', exact: true });
    await fits.click();
    await panel.getByText('Ответ сохранён: Подходит.').waitFor();
    expect(await fits.getAttribute('aria-pressed')).toBe('true');
    expect(await feedback()).toBe('fit');
    await expect.poll(() => panel.getByTestId('heat-score').textContent()).toMatch(/Теплота лида: (8\d|9\d|100)\/100/);
    await fits.click();
    await panel.getByText('Ответ убран.').waitFor();
    expect(await fits.getAttribute('aria-pressed')).toBe('false');
    expect(await feedback()).toBeNull();
    expect(s.sent.filter((x) => x.endsWith('/feedback'))).toEqual([
      `PUT /datasets/${board}/heat/${first.id}/feedback`, `DELETE /datasets/${board}/heat/${first.id}/feedback`,
    ]);

    await admin(s.api.url, '/admin/faults', { path: '/datasets/*/heat/*/feedback', method: 'PUT', action: 'status', status: 403, body: { detail: { code: 'forbidden' } } });
    await panel.getByRole('button', { name: 'Уже клиент' }).click();
    await expect.poll(() => panel.getByRole('alert').textContent()).toBe('Отвечать могут участники, которым можно менять доску.');
    expect(await feedback()).toBeNull();
    await s.page.keyboard.press('Escape');
    await expect.poll(() => panel.count()).toBe(0);
  });
});
