// The assistant panel on a board in Debian's chromium against the stand-in server: server turns
// streamed, resumed after a cut, a running turn shown on 409, cancel; agent turns through the
// stand-in ChatService with oversized answers and permission requests.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { chatService, type ChatStandIn } from './chatservice';
import { admin, useSuite } from './harness';

const s = useSuite({ beforeAll, afterAll, beforeEach, afterEach });

const answerTo = (prompt: string) =>
  `Здравствуйте! Я тестовый ассистент Kelpwing. Вы написали: «${prompt}». Чтобы я вызвал инструмент, напишите «/call имя {аргументы}».`;

let chat: ChatStandIn;

// Sends several chat events to the page in one go, in order.
const play = (thread: string, evs: unknown[]) =>
  void s.page.evaluate(([name, list]) => list.forEach((e) => window.__kwEmit?.(name, e)), [`chat:${thread}`, evs] as const);
let events: { url: string; lastId: string | undefined }[];

beforeEach(() => {
  chat = { calls: [] };
  s.desktop.services = { ChatService: chatService(chat) };
  events = [];
  s.page.on('request', (r) => {
    if (/\/turns\/[^/]+\/events$/.test(r.url())) events.push({ url: r.url(), lastId: r.headers()['last-event-id'] });
  });
});
afterEach(async () => {
  await admin(s.api.url, '/admin/pace', { token_delay_ms: 15 });
});

async function openBoard(settings: Record<string, unknown> = {}, workspace = 'ws_demo') {
  const board = await admin<{ id: string }>(s.api.url, '/admin/datasets', { name: 'Пекарни', rows: [{ cells: { inn: '7701234567' } }], workspace_id: workspace });
  // The settings under test, and the start tutorial already seen.
  await s.page.addInitScript((v) => {
    localStorage.setItem('kelpwing.settings', v);
    localStorage.setItem('kelpwing.tutorial', 'done');
  }, JSON.stringify(settings));
  await s.page.goto(s.ui.url);
  await s.page.getByRole('button', { name: 'Войти через Яндекс' }).click();
  await s.page.getByTestId('boards-page').waitFor();
  await s.page.goto(`${s.ui.url}/w/${workspace}/boards/${board.id}`);
  await s.page.getByTestId('board-screen').waitFor();
  return board.id;
}

const panel = () => s.page.getByTestId('chat-panel');
const input = () => panel().getByRole('textbox', { name: 'Сообщение ассистенту' });
const answers = () => panel().getByTestId('chat-msg-assistant');
const lastAnswer = async () => (await answers().last().textContent())?.trim();
const systemLines = () => panel().getByTestId('chat-msg-system').allTextContents();

async function send(text: string) {
  await input().fill(text);
  await input().press('Enter');
}

describe('server turns', () => {
  it('streams a turn from the prompt to the whole answer and lists the new chat', async () => {
    await openBoard();
    await send('привет');
    await expect.poll(lastAnswer, { timeout: 15_000 }).toBe(answerTo('привет'));
    await expect.poll(() => panel().getByTestId('chat-badge').textContent()).toBe('Готов');
    expect(await input().inputValue()).toBe('');
    await expect.poll(() => panel().getByTestId('chat-list').textContent()).toContain('привет');
    expect(chat.calls.map((c) => c[0])).toEqual(['OpenLocalTools', 'SetLocalToken']);
    expect(s.sent.filter((r) => r.includes('/turns'))).toEqual([
      expect.stringMatching(/^POST \/agent\/chats\/chat_\d+\/turns$/),
      expect.stringMatching(/^GET \/agent\/chats\/chat_\d+\/turns\/turn_\d+\/events$/),
    ]);
  });

  it('resumes a stream cut in the middle of the turn with Last-Event-ID and shows the whole answer', async () => {
    await openBoard();
    await admin(s.api.url, '/admin/pace', { token_delay_ms: 40 });
    await admin(s.api.url, '/admin/faults', { path: '/agent/chats/*/turns/*/events', method: 'GET', action: 'cut', after_events: 4 });
    await send('обрыв связи');
    await expect.poll(lastAnswer, { timeout: 15_000 }).toBe(answerTo('обрыв связи'));
    expect(events.map((e) => e.lastId)).toEqual([undefined, '4']);
  });

  it('skips a stream of garbage lines and reads the turn on the next connection', async () => {
    await openBoard();
    const garbage = 'HTTP/1.1 200\n\u0000\u0007data: {oops\n\ndata: [1,2]\n\nid: \n<html><body>прокси</body></html>\n'.repeat(200);
    await admin(s.api.url, '/admin/faults', { path: '/agent/chats/*/turns/*/events', method: 'GET', action: 'status', status: 200, body: garbage });
    await send('мусор');
    await expect.poll(lastAnswer, { timeout: 15_000 }).toBe(answerTo('мусор'));
    expect(events.length).toBeGreaterThanOrEqual(2);
    expect(await systemLines()).toEqual([]);
  });

  it('a 409 shows the turn that already runs in the chat', async () => {
    const board = await openBoard();
    await admin(s.api.url, '/admin/pace', { token_delay_ms: 300 });
    const headers = { authorization: 'Bearer dev-token', 'content-type': 'application/json' };
    const created = await (await fetch(`${s.api.url}/chats`, { method: 'POST', headers, body: JSON.stringify({ workspace_id: 'ws_demo', dataset_id: board }) })).json();
    await s.page.reload();
    await expect.poll(() => panel().getByTestId('chat-list').textContent()).toContain('Новый диалог');
    // Another window starts a turn in this chat.
    const started = await fetch(`${s.api.url}/agent/chats/${created.id}/turns`, { method: 'POST', headers, body: JSON.stringify({ prompt: 'из другого окна' }) });
    expect(started.status).toBe(201);
    await send('моё');
    await expect.poll(() => panel().getByTestId('chat-warning').textContent()).toBe(
      'В этом чате уже идёт ход — показываю его. Отправьте сообщение после него.',
    );
    await expect.poll(lastAnswer, { timeout: 15_000 }).toBe(answerTo('из другого окна'));
    expect(s.sent.filter((r) => r.startsWith('POST') && r.endsWith('/turns'))).toHaveLength(1);
  });

  it('cancels a streaming answer: the server stops it and the panel says so', async () => {
    await openBoard();
    await admin(s.api.url, '/admin/pace', { token_delay_ms: 300 });
    await send('длинный ответ');
    await panel().getByRole('button', { name: 'Остановить' }).click();
    await expect.poll(systemLines, { timeout: 10_000 }).toEqual(['Ответ остановлен. Напишите «продолжай», чтобы ассистент продолжил.']);
    expect(s.sent.some((r) => /^POST \/agent\/chats\/chat_\d+\/turns\/turn_\d+\/cancel$/.test(r))).toBe(true);
    expect(chat.calls.map((c) => c[0])).toContain('CancelLocalTools');
    const partial = (await answers().allTextContents()).join('').trim();
    expect(answerTo('длинный ответ').startsWith(partial)).toBe(true);
    expect(partial.length).toBeLessThan(answerTo('длинный ответ').length);
    await expect.poll(() => panel().getByTestId('chat-badge').textContent()).toBe('Готов');
  });

  it('renames and deletes a chat; the board stays', async () => {
    const board = await openBoard();
    await send('переименуй меня');
    await expect.poll(() => answers().count(), { timeout: 15_000 }).toBe(1);
    const list = panel().getByTestId('chat-list');
    await list.getByRole('button', { name: 'Действия с чатом' }).click();
    await s.page.getByRole('menuitem', { name: 'Переименовать' }).click();
    const title = s.page.getByRole('dialog', { name: 'Новое название чата' }).getByRole('textbox');
    await title.fill('Пекарни Москвы');
    await s.page.getByRole('button', { name: 'Сохранить' }).click();
    await expect.poll(() => list.textContent()).toContain('Пекарни Москвы');
    await list.getByRole('button', { name: 'Действия с чатом' }).click();
    await s.page.getByRole('menuitem', { name: 'Удалить' }).click();
    const ask = s.page.getByRole('alertdialog', { name: 'Удалить этот чат и его историю?' });
    await expect.poll(() => ask.textContent()).toContain('Доска и компании на ней останутся.');
    await ask.getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(() => panel().getByTestId('chat-list').count()).toBe(0);
    expect(s.sent).toContainEqual(expect.stringMatching(/^DELETE \/chats\/chat_\d+$/));
    expect((await fetch(`${s.api.url}/datasets/${board}`, { headers: { authorization: 'Bearer dev-token' } })).status).toBe(200);
    expect(await answers().count()).toBe(0);
  });
});

describe('agent turns and bad input', () => {
  const acp = { chatMode: 'acp', acpAgent: 'codex' };

  it('shows an answer of 200,000 characters and stays usable', async () => {
    const long = 'Очень длинный ответ ассистента. '.repeat(6250);
    expect(long.length).toBe(200_000);
    chat.onSend = (thread, text) => play(thread, [{ status: 'turn_start' }, { token: text === 'длинно' ? long : 'Коротко.' }, { status: 'turn_done' }]);
    await openBoard(acp);
    await send('длинно');
    // The rendered text: the Markdown paragraph without the answer's trailing blank.
    await expect.poll(async () => (await lastAnswer())?.length ?? 0, { timeout: 15_000 }).toBe(199_999);
    await send('ещё');
    await expect.poll(lastAnswer).toBe('Коротко.');
    const opened = chat.calls.filter((c) => c[0] === 'OpenChat');
    expect(opened).toHaveLength(1);
    expect(opened[0].slice(2, 4)).toEqual([expect.stringMatching(/^ds_/), 'codex']);
    expect(s.sent.filter((r) => /^POST \/chats\/chat_\d+\/messages$/.test(r))).toHaveLength(2);
  });

  it.each([
    ['500 options: one button each', 500, 'Вариант 499', 'o499'],
    ['no options: one deny button', 0, 'Отклонить', ''],
  ])('a permission request with %s', async (_name, count, button, option) => {
    chat.onSend = (thread) => {
      play(thread, [{ status: 'turn_start' }, {
        status: 'permission_request',
        request_id: 'req_1',
        text: 'Разрешить запись в файл?',
        options: Array.from({ length: count }, (_, i) => ({ id: `o${i}`, label: `Вариант ${i}`, kind: i === 0 ? 'reject_once' : 'allow_once' })),
      }]);
    };
    await openBoard(acp);
    await send('запиши файл');
    const group = panel().getByRole('group', { name: 'Разрешить запись в файл?' });
    await group.waitFor();
    expect(await group.getByRole('button').count()).toBe(Math.max(count, 1));
    await group.getByRole('button', { name: button, exact: true }).click();
    await expect.poll(() => group.count()).toBe(0);
    expect(chat.calls.filter((c) => c[0] === 'AnswerPermission').map((c) => c.slice(2))).toEqual([['req_1', option]]);
    // Still usable: the turn ends and the next message goes out.
    play(String(chat.calls.find((c) => c[0] === 'OpenChat')![1]), [{ status: 'turn_done', answer: 'Записал.' }]);
    await expect.poll(lastAnswer).toBe('Записал.');
  });

  it('offers to install a missing agent and reopens the chat after the install', async () => {
    chat.onSend = (thread) => play(thread, [{ status: 'agent_missing', agent: 'codex', label: 'Codex', message: 'Нужен Node.js 20.', installable: true }]);
    await openBoard(acp);
    await send('привет');
    const offer = panel().getByTestId('chat-agent-missing');
    await expect.poll(() => offer.textContent()).toContain('Codex не установлен на этом компьютере');
    await offer.getByRole('button', { name: 'Установить' }).click();
    await expect.poll(() => offer.count()).toBe(0);
    expect(chat.calls.filter((c) => c[0] === 'InstallAgent')).toEqual([['InstallAgent', 'codex']]);
    await expect.poll(() => chat.calls.filter((c) => c[0] === 'OpenChat').length).toBe(2);
  });
});

describe('board screen', () => {
  it('a viewer gets the board without the assistant panel', async () => {
    await openBoard({}, 'ws_beta');
    await s.page.getByTestId('lead-table').waitFor();
    expect(await panel().count()).toBe(0);
  });

  it('the divider changes the panel width with the arrow keys and keeps it; the panel collapses and opens', async () => {
    await openBoard();
    const divider = s.page.getByRole('separator', { name: 'Ширина панели ассистента' });
    expect(await divider.getAttribute('aria-valuenow')).toBe('360');
    await divider.focus();
    await divider.press('ArrowRight');
    await divider.press('ArrowRight');
    await divider.press('ArrowLeft');
    await expect.poll(() => divider.getAttribute('aria-valuenow')).toBe('384');
    expect(JSON.parse((await s.page.evaluate(() => localStorage.getItem('kelpwing.settings')))!).chatWidth).toBe(384);
    await panel().getByRole('button', { name: 'Свернуть ассистента' }).click();
    await s.page.getByTestId('chat-expand').click();
    await panel().waitFor();
    expect(JSON.parse((await s.page.evaluate(() => localStorage.getItem('kelpwing.settings')))!).chatCollapsed).toBe(false);
  });
});
