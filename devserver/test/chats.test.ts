// Chats as the page's panel uses them: the list of a board, rename, delete with or without the
// boards, the turn events the panel shows (context, estimates), and fault rules on a turn stream.
import { describe, expect, it } from 'vitest';
import { collect, serve } from './helpers.ts';

const srv = serve();
// Answers streamed slowly enough for a request to arrive in the middle of a turn.
const slow = serve({ tokenDelayMs: 20 });

async function json<T = Record<string, unknown>>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await srv.call(method, path, body);
  expect(res.status, `${method} ${path}`).toBeLessThan(300);
  return (await res.json()) as T;
}

async function turnEvents(chat: string, prompt: string) {
  const { turn_id } = await json<{ turn_id: string }>('POST', `/agent/chats/${chat}/turns`, { prompt, mode: 'server' });
  const res = await srv.call('GET', `/agent/chats/${chat}/turns/${turn_id}/events`, undefined, { accept: 'text/event-stream' });
  return { turn_id, res };
}
const terminal = (e: Record<string, unknown>) => ['turn_done', 'turn_cancelled', 'error'].includes(String(e.status));

describe('chats of a board', () => {
  it('lists a board\'s chats, renames one and refuses a title over 200 characters', async () => {
    const a = await json('POST', '/chats', { title: '', workspace_id: 'ws_demo', dataset_id: 'ds_2' });
    await json('POST', '/chats', { title: 'другая доска', workspace_id: 'ws_demo', dataset_id: 'ds_3' });
    const list = await json<{ id: string }[]>('GET', '/chats?workspace_id=ws_demo&dataset_id=ds_2');
    expect(list.map((c) => c.id)).toEqual([a.id]);
    expect(await json('PATCH', `/chats/${a.id}`, { title: '  Пекарни Казани ' })).toMatchObject({ id: a.id, title: 'Пекарни Казани' });
    const long = await srv.call('PATCH', `/chats/${a.id}`, { title: 'я'.repeat(201) });
    expect(long.status).toBe(422);
    expect((await json<{ title: string }[]>('GET', '/chats?dataset_id=ds_2'))[0].title).toBe('Пекарни Казани');
    expect((await srv.call('PATCH', '/chats/chat_none', { title: 'x' })).status).toBe(404);
  });

  it.each([
    ['preserve_datasets=true keeps the chat\'s board without its chat', '?preserve_datasets=true', 200],
    ['without it the chat\'s board goes too', '', 404],
  ])('delete: %s', async (_name, query, boardStatus) => {
    const chat = await json<{ id: string }>('POST', '/chats', {});
    const { res } = await turnEvents(chat.id, 'найди пекарни');
    await collect(res, terminal);
    const [board] = await json<{ id: string }[]>('GET', `/datasets?session_id=${chat.id}`);
    const del = await srv.call('DELETE', `/chats/${chat.id}${query}`);
    expect(del.status).toBe(204);
    expect((await srv.call('GET', `/chats/${chat.id}/messages`)).status).toBe(404);
    const after = await srv.call('GET', `/datasets/${board.id}`);
    expect(after.status).toBe(boardStatus);
    if (boardStatus === 200) expect((await after.json()).session_id).toBeNull();
  });

  it('deleting a chat stops its running turn', async () => {
    const chat = (await (await slow.call('POST', '/chats', {})).json()).id;
    const { turn_id } = await (await slow.call('POST', `/agent/chats/${chat}/turns`, { prompt: 'привет' })).json();
    const res = await slow.call('GET', `/agent/chats/${chat}/turns/${turn_id}/events`, undefined, { accept: 'text/event-stream' });
    expect((await slow.call('DELETE', `/chats/${chat}?preserve_datasets=true`)).status).toBe(204);
    const events = await collect(res, terminal);
    expect(events.at(-1)).toMatchObject({ status: 'turn_cancelled', turn_id });
  });
});

describe('turn events for the panel', () => {
  it('tells the size of the context first and estimates a column before filling it', async () => {
    const chat = await json<{ id: string }>('POST', '/chats', { dataset_id: 'ds_1' });
    const { res } = await turnEvents(chat.id, 'добавь колонку выручка');
    const events = await collect(res, terminal);
    expect(events.slice(0, 2).map((e) => e.status)).toEqual(['turn_start', 'context']);
    expect(events[1]).toMatchObject({ message_count: 1, summarized: false });
    const board = await json<{ rows: unknown[] }>('GET', '/datasets/ds_1');
    expect(events.find((e) => e.status === 'quota_estimate')).toMatchObject({
      platform_upper_bound: board.rows.length, can_reserve: true, companies: board.rows.length, operations: 1,
    });
  });

  it('a page on another loopback origin may read a turn\'s stream (CORS on the hijacked answer)', async () => {
    const chat = await json<{ id: string }>('POST', '/chats', {});
    const { turn_id } = await json<{ turn_id: string }>('POST', `/agent/chats/${chat.id}/turns`, { prompt: 'привет' });
    const res = await srv.call('GET', `/agent/chats/${chat.id}/turns/${turn_id}/events`, undefined, {
      accept: 'text/event-stream', origin: 'http://127.0.0.1:5173',
    });
    expect(res.headers.get('access-control-allow-origin')).toBe('http://127.0.0.1:5173');
    expect(res.headers.get('content-type')).toBe('text/event-stream; charset=utf-8');
    expect((await collect(res, terminal)).at(-1)).toMatchObject({ status: 'turn_done' });
  });

  it('a fault rule with "*" segments cuts the stream of any turn mid-turn', async () => {
    await srv.call('POST', '/admin/faults', { path: '/agent/chats/*/turns/*/events', method: 'GET', action: 'cut', after_events: 1 });
    const chat = await json<{ id: string }>('POST', '/chats', {});
    // The chat list under the same prefix is not touched by the rule.
    expect((await srv.call('GET', `/agent/chats/${chat.id}/turns`)).status).toBe(200);
    const { res } = await turnEvents(chat.id, 'привет');
    const cut = await collect(res);
    expect(cut).toHaveLength(1);
    await srv.call('DELETE', '/admin/faults');
  });
});
