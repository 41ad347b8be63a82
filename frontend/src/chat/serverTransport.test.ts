import { afterEach, describe, expect, it, vi } from 'vitest';
import { SessionError } from '../session/session';
import { retryDelay, serverTransport } from './serverTransport';
import { config, desktopChat, header, scriptedFetch, sse, stream } from './testing';
import type { ChatEvent } from './transport';

const ok = (body: string | ReadableStream<Uint8Array>) => () => new Response(body, { status: 200 });
const json = (status: number, body: unknown) => () => new Response(JSON.stringify(body), { status });
const drop = () => Promise.reject(new TypeError('Failed to fetch'));

function setup(answers: Parameters<typeof scriptedFetch>[0], over: Record<string, unknown> = {}) {
  const desk = desktopChat();
  const f = scriptedFetch(answers);
  const events: ChatEvent[] = [];
  const tr = serverTransport(config(over), { onEvent: (e) => events.push(e) }, desk.deps({ fetch: f.fetch }));
  return { desk, f, events, tr };
}

afterEach(() => vi.useRealTimers());

describe('server transport: following a turn', () => {
  it('resumes a cut stream with Last-Event-ID and delivers every event once', async () => {
    const { f, events, tr } = setup([
      ok(stream([sse([[1, { status: 'turn_start' }], [2, { token: 'При' }]]), 'id: 3\ndata: {"tok'], { broken: true })),
      ok(stream([sse([[3, { token: 'вет' }], [4, { status: 'turn_done', answer: 'Привет' }]])])),
    ]);
    await tr.follow('turn_1');
    expect(events.map((e) => e.token ?? e.status)).toEqual(['turn_start', 'При', 'вет', 'turn_done']);
    expect(f.seen.map((s) => header(s, 'Last-Event-ID'))).toEqual([undefined, '2']);
    expect(f.seen[0].url).toBe('http://api/agent/chats/chat_1/turns/turn_1/events');
    expect(header(f.seen[0], 'Accept')).toBe('text/event-stream');
    expect(header(f.seen[0], 'Authorization')).toBe('Bearer tok');
    expect(f.seen[0].init.redirect).toBe('error');
    expect(f.seen[1].at - f.seen[0].at).toBeGreaterThanOrEqual(0);
  });

  it('skips garbage lines and unparsable data, and reopens a stream that ends without a terminal status', async () => {
    const garbage = 'HTTP/1.1 200 OK\n\u0000\u0001binary\ndata: {not json\n\ndata: [1,2]\n\nid: x\n\n<html>\n\n';
    const { f, events, tr } = setup([
      ok(stream([garbage])),
      ok(stream([sse([[5, { token: 'ok' }], [6, { status: 'turn_done' }]])])),
    ]);
    await tr.follow('turn_1');
    expect(events).toEqual([{ token: 'ok' }, { status: 'turn_done' }]);
    expect(header(f.seen[1], 'Last-Event-ID')).toBe('x');
  });

  it('retries after 500, 1000, 2000, 5000, then every 10000 ms, warning once before the third retry', async () => {
    vi.useFakeTimers();
    const { f, events, tr } = setup([drop, json(502, {}), drop, drop, drop, drop, drop, ok(stream([sse([[1, { status: 'turn_done' }]])]))]);
    const done = tr.follow('turn_1');
    await vi.advanceTimersByTimeAsync(1400);
    expect(events).toEqual([]); // two retries, no warning yet
    await vi.advanceTimersByTimeAsync(60_000);
    await done;
    const gaps = f.seen.slice(1).map((s, i) => s.at - f.seen[i].at);
    expect(gaps).toEqual([500, 1000, 2000, 5000, 10000, 10000, 10000]);
    expect(events).toEqual([
      { status: 'warning', message: 'Связь с ассистентом прервалась, переподключаюсь. Ход продолжается на сервере.' },
      { status: 'turn_done' },
    ]);
  });

  it('a successful connection resets the count of failures', async () => {
    vi.useFakeTimers();
    const { f, tr } = setup([drop, drop, ok(stream([sse([[1, { token: 'a' }]])], { broken: true })), drop, ok(stream([sse([[2, { status: 'error' }]])]))]);
    const done = tr.follow('turn_1');
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    expect(f.seen.slice(1).map((s, i) => s.at - f.seen[i].at)).toEqual([500, 1000, 500, 1000]);
  });

  it('a stream that keeps ending without events backs off like a failure', async () => {
    vi.useFakeTimers();
    const empty = () => new Response(': ping\n\n', { status: 200 });
    const { f, tr } = setup([empty, empty, empty, empty, ok(stream([sse([[1, { status: 'turn_done' }]])]))]);
    const done = tr.follow('turn_1');
    await vi.advanceTimersByTimeAsync(20_000);
    await done;
    expect(f.seen.slice(1).map((s, i) => s.at - f.seen[i].at)).toEqual([500, 1000, 2000, 5000]);
  });

  it.each([
    [404, { detail: { code: 'turn_not_found' } }, { status: 'error', code: 'request_rejected' }],
    [403, { detail: { reason: 'access_revoked' } }, { status: 'error', code: 'access_denied', message: 'Доступ отозван.' }],
    [400, { detail: { code: 'byok_key_required' } }, { status: 'error', code: 'byok_key_required' }],
    [401, {}, { status: 'warning', message: 'Сессия истекла. Войдите в аккаунт заново.' }],
  ])('an answer of %i ends the follow with one event', async (status, body, want) => {
    const { f, events, tr } = setup([json(status, body)]);
    await tr.follow('turn_1');
    expect(f.seen).toHaveLength(1);
    expect(events).toEqual([expect.objectContaining(want)]);
  });

  it('an expired session while following becomes a warning with its message', async () => {
    const { f, events, tr } = setup([], { authToken: async () => Promise.reject(new SessionError('session_expired', 'Сессия истекла.')) });
    await tr.follow('turn_1');
    expect(f.seen).toHaveLength(0);
    expect(events).toEqual([{ status: 'warning', message: 'Сессия истекла.' }]);
  });

  it('close stops a follow that waits for its retry', async () => {
    vi.useFakeTimers();
    const { f, tr, desk } = setup([drop]);
    const done = tr.follow('turn_1');
    await vi.advanceTimersByTimeAsync(100);
    tr.close();
    await done;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.seen).toHaveLength(1);
    expect(desk.calls).toContainEqual(['CloseLocalTools', 'chat_1']);
  });
});

describe('server transport: open, send, cancel', () => {
  it('attaches the local tools, forwards the chat events and warns when they are not attached yet', async () => {
    const { desk, events, tr } = setup([]);
    desk.answers.OpenLocalTools = false;
    await tr.open();
    expect(desk.calls[0]).toEqual(['OpenLocalTools', 'chat_1', 'ds_1', 'http://api', 'http://api/agent', 'tok', 'vk']);
    desk.emit('chat:chat_1', [{ status: 'tool_call', tool: 'check_chrome' }]);
    desk.emit('chat:chat_2', { status: 'tool_call' });
    expect(events).toEqual([
      { status: 'warning', message: expect.stringContaining('Локальные инструменты') },
      { status: 'tool_call', tool: 'check_chrome' },
    ]);
  });

  it('a failed attach unsubscribes, closes the tools and fails the open; no model fails at once', async () => {
    const a = setup([]);
    a.desk.answers.OpenLocalTools = new Error('нет Chrome');
    await expect(a.tr.open()).rejects.toThrow('нет Chrome');
    expect(a.desk.listening('chat:chat_1')).toBe(0);
    expect(a.desk.calls.map((c) => c[0])).toEqual(['OpenLocalTools', 'CloseLocalTools']);
    const b = setup([], { model: '' });
    await expect(b.tr.open()).rejects.toThrow('Сначала выберите доступную модель сервера.');
  });

  it('starts a turn and follows it; a second send while it runs is refused without a request', async () => {
    let finish!: () => void;
    const tail = new Promise<void>((r) => (finish = r));
    const { desk, f, events, tr } = setup([
      json(201, { turn_id: 'turn_9', turn: { id: 'turn_9' } }),
      async () => {
        await tail;
        return new Response(sse([[1, { status: 'turn_done', answer: 'Готово' }]]));
      },
    ]);
    await tr.open();
    await tr.sendTurn('найди пекарни', 'tok2');
    expect(desk.calls).toContainEqual(['SetLocalToken', 'chat_1', 'tok2']);
    expect(f.seen[0].url).toBe('http://api/agent/chats/chat_1/turns');
    expect(JSON.parse(String(f.seen[0].init.body))).toEqual({ prompt: 'найди пекарни', mode: 'server', model: 'kelp-1', reasoning_effort: '', instructions: '' });
    await vi.waitFor(() => expect(f.seen).toHaveLength(2));
    await expect(tr.sendTurn('ещё', 'tok2')).rejects.toThrow('Чат закрыт или уже выполняет запрос.');
    expect(f.seen).toHaveLength(2);
    finish();
    await vi.waitFor(() => expect(events.at(-1)).toEqual({ status: 'turn_done', answer: 'Готово' }));
  });

  it('a 409 shows the running turn instead of starting one', async () => {
    const { f, events, tr } = setup([
      json(409, { detail: { code: 'turn_in_progress', turn_id: 'turn_3' } }),
      ok(sse([[1, { token: 'идёт' }], [2, { status: 'turn_done' }]])),
    ]);
    await tr.sendTurn('привет', 'tok');
    await vi.waitFor(() => expect(events.at(-1)).toEqual({ status: 'turn_done' }));
    expect(events[0]).toEqual({ status: 'warning', message: 'В этом чате уже идёт ход — показываю его. Отправьте сообщение после него.' });
    expect(f.seen[1].url).toBe('http://api/agent/chats/chat_1/turns/turn_3/events');
  });

  it('sends the own-key headers for a byok turn, refuses a proxy login with a colon', async () => {
    const { f, tr } = setup([json(201, { turn_id: 't' }), ok(sse([[1, { status: 'turn_done' }]]))], { llmMode: 'byok' });
    await tr.sendTurn('x', 'tok');
    expect(header(f.seen[0], 'X-Kelpwing-BYOK-Key')).toBe('sk-1');
    expect(header(f.seen[0], 'X-Kelpwing-BYOK-Base-URL')).toBe('https://gw.example');
    expect(JSON.parse(String(f.seen[0].init.body)).mode).toBe('byok');
    const desk = desktopChat();
    const bad = serverTransport(config({ llmMode: 'byok' }), { onEvent: () => {} }, desk.deps({
      fetch: f.fetch, byok: () => ({ key: 'k', gateway: '', proxy: 'http://p', proxyUser: 'a:b', proxyPassword: '' }),
    }));
    await expect(bad.sendTurn('x', 'tok')).rejects.toMatchObject({ code: 'invalid_proxy_credentials' });
  });

  it.each([
    ['a network failure raises the unavailable text', [drop], { thrown: 'Ассистент недоступен. Проверьте соединение и повторите позже.' }],
    ['a 429 quota answer is an error event', [json(429, { detail: { code: 'quota_exhausted' } })], { event: { status: 'error', code: 'quota_exhausted' } }],
  ])('%s', async (_name, answers, want) => {
    const { events, tr } = setup(answers as never);
    const sent = tr.sendTurn('x', 'tok');
    if ('thrown' in want) {
      await expect(sent).rejects.toMatchObject({ message: want.thrown, code: 'server_unavailable' });
    } else {
      await sent;
      expect(events).toEqual([expect.objectContaining(want.event)]);
    }
  });

  it('cancel stops the local tools, then asks the server to cancel the followed turn', async () => {
    const { desk, f, tr } = setup([
      json(201, { turn_id: 'turn_5' }),
      () => new Response(stream([sse([[1, { status: 'turn_start' }]])]).pipeThrough(new TransformStream()) as never),
      json(200, {}),
    ]);
    await tr.sendTurn('x', 'tok');
    await vi.waitFor(() => expect(f.seen).toHaveLength(2));
    await tr.cancel();
    expect(desk.calls.map((c) => c[0])).toContain('CancelLocalTools');
    expect(f.seen[2].url).toBe('http://api/agent/chats/chat_1/turns/turn_5/cancel');
    expect(f.seen[2].init.method).toBe('POST');
    tr.close();
  });
});

describe('retryDelay', () => {
  it.each([[1, 500], [2, 1000], [3, 2000], [4, 5000], [5, 10000], [9, 10000]])('failure %i waits %i ms', (n, ms) => {
    expect(retryDelay(n)).toBe(ms);
  });
});
