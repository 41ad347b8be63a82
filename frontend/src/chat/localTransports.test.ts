// The transports that run a turn on this machine: the own-key local agent and the external agent.
import { describe, expect, it, vi } from 'vitest';
import { agentTransport } from './agentTransport';
import { localTransport } from './localTransport';
import { config, desktopChat } from './testing';
import type { ChatEvent } from './transport';

function local(over: Record<string, unknown> = {}, byok?: ReturnType<ReturnType<typeof desktopChat>['deps']>['byok']) {
  const desk = desktopChat();
  const events: ChatEvent[] = [];
  const tr = localTransport(config({ llmMode: 'byok', ...over }), { onEvent: (e) => events.push(e) }, desk.deps(byok ? { byok } : {}));
  return { desk, events, tr };
}

describe('local transport', () => {
  it('runs a turn to its local_turn_end, which is not shown, and refuses a send while it is pending', async () => {
    const { desk, events, tr } = local();
    await tr.open();
    expect(desk.calls[0]).toEqual(['OpenLocalAgent', 'chat_1', 'ds_1', 'http://api', 'tok', 'vk']);
    await tr.sendTurn('привет', 'tok2');
    expect(desk.calls[1]).toEqual(['StartLocalTurn', 'chat_1', 'привет', 'tok2', {
      model: 'kelp-1', reasoning_effort: '', instructions: '', key: 'sk-1', gateway: 'https://gw.example', proxy: '', proxy_user: '', proxy_password: '',
    }]);
    await expect(tr.sendTurn('ещё', 'tok2')).rejects.toThrow('Чат уже выполняет запрос.');
    desk.emit('chat:chat_1', { token: 'Здравствуйте' });
    desk.emit('chat:chat_1', { status: 'local_turn_end' });
    expect(events).toEqual([{ token: 'Здравствуйте' }]);
    await vi.waitFor(() => tr.sendTurn('ещё', 'tok2'));
    expect(desk.calls.filter((c) => c[0] === 'StartLocalTurn')).toHaveLength(2);
  });

  it.each([
    ['no key', { key: ' ', gateway: '', proxy: '', proxyUser: '', proxyPassword: '' }, 'byok_key_required', 'Введите ключ BYOK для этого сеанса.'],
    ['a colon in the proxy login', { key: 'k', gateway: '', proxy: 'http://p', proxyUser: 'a:b', proxyPassword: 'x' }, 'invalid_proxy_credentials',
      'Логин прокси не должен содержать двоеточие.'],
  ])('%s becomes an error event and nothing is started', async (_n, byok, code, message) => {
    const { desk, events, tr } = local({}, () => byok);
    await tr.open();
    await tr.sendTurn('x', 't');
    expect(events).toEqual([{ status: 'error', code, message }]);
    expect(desk.calls.map((c) => c[0])).toEqual(['OpenLocalAgent']);
    await tr.sendTurn('x', 't'); // not left pending
    expect(events).toHaveLength(2);
  });

  it('follow: "server" warns, "local" waits for the end, a refused start is an error event', async () => {
    const { desk, events, tr } = local();
    await tr.open();
    desk.answers.FollowLocalTurn = 'server';
    await tr.follow('turn_1');
    expect(events.at(-1)).toEqual({ status: 'warning', message: 'В этом чате идёт ход на модели Kelpwing; выберите её в настройках, чтобы следить за ним.' });
    desk.answers.FollowLocalTurn = 'local';
    let ended = false;
    const following = tr.follow('turn_1').then(() => (ended = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(ended).toBe(false);
    desk.emit('chat:chat_1', { status: 'local_turn_end' });
    await following;
    desk.answers.StartLocalTurn = new Error('Сессия истекла: войдите снова, ход продолжится.');
    await tr.sendTurn('x', 't');
    expect(events.at(-1)).toEqual({ status: 'error', code: '', message: 'Сессия истекла: войдите снова, ход продолжится.' });
  });

  it('fails the open without a model; close releases a pending turn and closes the agent', async () => {
    await expect(local({ model: '' }).tr.open()).rejects.toThrow('Сначала выберите доступную модель.');
    const { desk, tr } = local();
    await tr.open();
    desk.answers.FollowLocalTurn = 'local';
    const following = tr.follow('turn_1');
    tr.close();
    await following;
    expect(desk.listening('chat:chat_1')).toBe(0);
    expect(desk.calls.at(-1)).toEqual(['CloseLocalAgent', 'chat_1']);
  });
});

describe('agent transport', () => {
  it('opens the agent chat, relays its events, sends, cancels, answers and closes', async () => {
    const desk = desktopChat();
    const events: ChatEvent[] = [];
    const tr = agentTransport(config({ mode: 'acp', acpAgent: '', userInstructions: 'кратко' }), { onEvent: (e) => events.push(e) }, desk.deps());
    await tr.open();
    desk.emit('chat:chat_1', [{ status: 'permission_request', request_id: 'r1' }]);
    await tr.sendTurn('привет', 'tok2');
    await tr.answer!('r1', 'allow');
    await tr.cancel();
    tr.close();
    desk.emit('chat:chat_1', { token: 'late' });
    expect(events).toEqual([{ status: 'permission_request', request_id: 'r1' }]);
    expect(desk.calls).toEqual([
      ['OpenChat', 'chat_1', 'ds_1', 'claude', 'tok', 'http://api', 'кратко', 'vk'],
      ['SendTurn', 'chat_1', 'привет', 'tok2'],
      ['AnswerPermission', 'chat_1', 'r1', 'allow'],
      ['CancelTurn', 'chat_1'],
      ['CloseChat', 'chat_1'],
    ]);
  });

  it('a failed open unsubscribes and reports', async () => {
    const desk = desktopChat();
    desk.answers.OpenChat = new Error('не передан thread_id');
    const tr = agentTransport(config({ mode: 'acp' }), { onEvent: () => {} }, desk.deps());
    await expect(tr.open()).rejects.toThrow('не передан thread_id');
    expect(desk.listening('chat:chat_1')).toBe(0);
  });
});
