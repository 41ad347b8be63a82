import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AccessRecord } from '../assistant/access';
import { DEFAULT_SETTINGS, type AssistantSettings } from '../device/settings';
import { ChatController, DRAFT_PREFIX, type ControllerDeps } from './controller';
import { t } from './testing';
import type { Transport, TransportCallbacks, TransportConfig } from './transport';

const access: AccessRecord = {
  modes: [{ id: 'server', label: 'Kelpwing', available: true, reason: null }],
  models: [],
  default_model: 'kelp-1',
  limits: [],
};

// A transport that records its calls; the test plays its events.
function fakeTransports() {
  const made: { config: TransportConfig; cb: TransportCallbacks; calls: string[]; t: Transport }[] = [];
  const factory = (config: TransportConfig, cb: TransportCallbacks) => {
    const calls: string[] = [];
    const tr: Transport = {
      open: async () => void calls.push('open'),
      sendTurn: async (p) => void calls.push(`send:${p}`),
      follow: async (id) => {
        calls.push(`follow:${id}`);
        cb.onEvent({ status: 'turn_start' });
        cb.onEvent({ token: 'продолжаю' });
        cb.onEvent({ status: 'turn_done' });
      },
      cancel: async () => void calls.push('cancel'),
      answer: async (r, o) => void calls.push(`answer:${r}:${o}`),
      close: () => void calls.push('close'),
    };
    made.push({ config, cb, calls, t: tr });
    return tr;
  };
  return { made, factory };
}

function setup(routes: Record<string, unknown> = {}, settings: Partial<AssistantSettings> = {}) {
  const sent: string[] = [];
  const store = new Map<string, string>();
  let current: AssistantSettings = { ...DEFAULT_SETTINGS, ...settings };
  const tr = fakeTransports();
  const request = vi.fn(async (method: string, path: string, opts?: { body?: unknown }) => {
    sent.push(`${method} ${path}`);
    const key = `${method} ${path.split('?')[0]}`;
    if (key === 'POST /chats') return { id: 'chat_new', title: '', ...(opts?.body as object) };
    const r = routes[key];
    return typeof r === 'function' ? r() : r ?? [];
  });
  const deps: ControllerDeps = {
    request: request as never,
    token: async () => 'tok',
    t,
    locale: () => 'ru',
    workspaceId: 'ws',
    datasetId: 'ds_1',
    userId: 'u1',
    settings: () => current,
    secrets: () => ({ byokKey: '', proxyUser: '', proxyPassword: '' }),
    refreshAccess: async () => access,
    boardChanged: vi.fn(),
    openPanel: vi.fn(),
    loadTransport: async () => tr.factory,
    transportDeps: { apiBase: 'http://api', agentBase: 'http://api/agent', chat: {} as never, on: () => () => {} },
    installAgent: async () => 'ok',
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
  };
  const c = new ChatController(deps);
  const change = (s: Partial<AssistantSettings>) => (current = { ...current, ...s });
  return { c, sent, tr, deps, store, change };
}

afterEach(() => vi.useRealTimers());

describe('chat controller', () => {
  it('creates the thread on the first send, opens one transport and keeps it for the next turn', async () => {
    const { c, sent, tr } = setup();
    await c.start();
    c.setInput('  найди пекарни  ');
    await c.send();
    expect(sent).toEqual(['GET /chats?workspace_id=ws&dataset_id=ds_1', 'POST /chats']);
    expect(tr.made).toHaveLength(1);
    expect(tr.made[0].config).toMatchObject({ threadId: 'chat_new', model: 'kelp-1', datasetId: 'ds_1' });
    expect(tr.made[0].calls).toEqual(['open', 'send:найди пекарни']);
    expect(c.getState().messages.map((m) => m.content)).toEqual(['найди пекарни']);
    expect(c.getState().input).toBe('');
    tr.made[0].cb.onEvent({ status: 'turn_done', answer: 'Готово' });
    await c.send('ещё');
    expect(tr.made).toHaveLength(1);
    expect(tr.made[0].calls.at(-1)).toBe('send:ещё');
  });

  it('refuses a send while a turn streams, without any request', async () => {
    const { c, sent, tr } = setup();
    await c.send('привет');
    tr.made[0].cb.onEvent({ status: 'turn_start' });
    const before = sent.length;
    await c.send('ещё');
    expect(sent).toHaveLength(before);
    expect(tr.made[0].calls.filter((x) => x.startsWith('send'))).toHaveLength(1);
  });

  it('a changed VK token makes the next send reopen the transport', async () => {
    const { c, tr, change } = setup();
    await c.send('раз');
    tr.made[0].cb.onEvent({ status: 'turn_done' });
    change({ vkAccessToken: 'vk-new' });
    await c.send('два');
    expect(tr.made).toHaveLength(2);
    expect(tr.made[0].calls.at(-1)).toBe('close');
    expect(tr.made[1].config.vkAccessToken).toBe('vk-new');
    // Events of the closed transport are ignored.
    tr.made[0].cb.onEvent({ token: 'поздно' });
    expect(c.getState().messages.map((m) => m.content)).toEqual(['раз', 'два']);
  });

  it('follows a turn still running on the server when the chat opens, without its stored answer', async () => {
    let round = 0;
    const { c, tr } = setup({
      'GET /chats': [{ id: 'chat_1', title: 'Пекарни', last_message: 'x' }],
      'GET /chats/chat_1/messages': () => [
        { role: 'user', content: 'найди', turn_id: 't1' },
        { role: 'tool', content: 'x', turn_id: 't1' },
        { role: 'assistant', content: round++ < 2 ? 'часть' : 'всё', turn_id: 't1' },
      ],
      'GET /chats/chat_1/turns': [{ id: 't0', status: 'done' }, { id: 't1', status: 'running' }],
    });
    const shown: string[][] = [];
    c.subscribe(() => shown.push(c.getState().messages.map((m) => m.content)));
    await c.start();
    expect(tr.made[0].calls).toEqual(['open', 'follow:t1']);
    expect(shown).toContainEqual(['найди', 'часть']);
    expect(shown).toContainEqual(['найди']);
    expect(shown).toContainEqual(['найди', 'продолжаю']);
    expect(c.getState().messages.map((m) => m.content)).toEqual(['найди', 'всё']);
  });

  it('cancel without an acknowledgement closes the transport after 5 seconds and says it stopped', async () => {
    vi.useFakeTimers();
    const { c, tr } = setup();
    await c.send('привет');
    tr.made[0].cb.onEvent({ status: 'turn_start' });
    tr.made[0].cb.onEvent({ token: 'Начало' });
    await c.cancel();
    expect(c.getState().status).toBe('Останавливаю…');
    await c.cancel(); // already stopping: nothing more
    expect(tr.made[0].calls.filter((x) => x === 'cancel')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(4999);
    expect(c.getState().streaming).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(tr.made[0].calls.at(-1)).toBe('close');
    expect(c.getState().streaming).toBe(false);
    expect(c.getState().messages.map((m) => `${m.role}:${m.content}`)).toEqual([
      'user:привет', 'assistant:Начало', 'system:Ответ остановлен. Напишите «продолжай», чтобы ассистент продолжил.',
    ]);
  });

  it('an acknowledged cancel keeps the transport', async () => {
    vi.useFakeTimers();
    const { c, tr } = setup();
    await c.send('привет');
    tr.made[0].cb.onEvent({ status: 'turn_start' });
    await c.cancel();
    tr.made[0].cb.onEvent({ status: 'turn_cancelled' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(tr.made[0].calls).not.toContain('close');
  });

  it('closing the transport denies a pending permission request', async () => {
    const { c, tr } = setup({}, { chatMode: 'acp' });
    await c.send('удали файл');
    tr.made[0].cb.onEvent({ status: 'permission_request', request_id: 'r1', options: [{ id: 'allow', label: 'Да', kind: 'allow_once' }] });
    expect(c.getState().permission?.requestId).toBe('r1');
    c.modeChanged();
    expect(tr.made[0].calls.slice(-2)).toEqual(['answer:r1:', 'close']);
    expect(c.getState().permission).toBeNull();
  });

  it('agent mode stores the user\'s message first; a refused access stops the send in server mode', async () => {
    const a = setup({}, { chatMode: 'acp' });
    await a.c.send('привет');
    expect(a.sent).toContain('POST /chats/chat_new/messages');
    const b = setup();
    b.deps.refreshAccess = async () => ({ ...access, modes: [{ id: 'server', label: 'K', available: false, reason: 'access_denied' }] });
    await b.c.send('привет');
    expect(b.tr.made).toHaveLength(0);
    expect(b.c.getState().accessBanner).toBe('Ассистент недоступен');
  });

  it('an access record that cannot be read stops the send with its text', async () => {
    const { AccessError } = await import('../assistant/access');
    const { c, tr, deps } = setup();
    deps.refreshAccess = async () => Promise.reject(new AccessError('unreachable'));
    await c.send('привет');
    expect(c.getState().warning).toBe('Не удалось проверить доступ к ассистенту: сервер недоступен. Проверьте соединение.');
    expect(tr.made).toHaveLength(0);
    expect(c.getState().busy).toBe(false);
  });

  it('a transport that fails to open says so and stops the send', async () => {
    const { c, deps } = setup();
    deps.loadTransport = async () => () => ({ open: async () => Promise.reject(new Error('нет Chrome')), close: () => {} }) as never;
    await c.send('привет');
    expect(c.getState().warning).toBe('Не удалось запустить ассистента: нет Chrome. Попробуйте ещё раз.');
    expect(c.getState().messages.at(-1)?.content).toBe('Не удалось открыть чат. Попробуйте ещё раз.');
    expect(c.getState().busy).toBe(false);
  });

  it('keeps the draft for a reload and restores it once when the chat opens again', async () => {
    const routes = { 'GET /chats': [{ id: 'chat_1', title: '' }] };
    const a = setup(routes);
    await a.c.start();
    a.c.setInput('недописанное');
    a.c.saveDraft();
    expect(JSON.parse(a.store.get(DRAFT_PREFIX + 'u1')!)).toEqual({ threadId: 'chat_1', text: 'недописанное' });
    const b = setup(routes);
    b.deps.storage = a.deps.storage;
    await b.c.start();
    expect(b.c.getState().input).toBe('недописанное');
    expect(a.store.size).toBe(0);
  });

  it('the chat list failing: unreachable marks the server down', async () => {
    const { ApiError } = await import('../api/request');
    const { c, deps } = setup();
    deps.request = (async () => Promise.reject(new ApiError('x unreachable', 'unreachable'))) as never;
    await c.start();
    expect(c.getState()).toMatchObject({ serverDown: true, chatsError: 'Сервер недоступен. Проверьте соединение и попробуйте ещё раз.' });
  });
});
