// The local channel and server-hosted turns: a stand-in desktop attaches, serves the turn's
// local tool calls, and the page follows the turn's events.
import { describe, expect, it } from 'vitest';
import { collect, readSse, serve, TOKEN } from './helpers.ts';

const srv = serve();

const localTool = { name: 'read_local_cells', description: 'Локальные ячейки', input_schema: { type: 'object' } };

async function newChat() {
  return (await (await srv.call('POST', '/chats', { dataset_id: 'ds_1' })).json()).id as string;
}

// Attaches like the desktop: the stream's messages arrive through the returned iterator.
async function attach(chat: string, tools = [localTool]) {
  const res = await fetch(`${srv.url}/agent/chats/${chat}/local`, {
    method: 'POST',
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json', accept: 'text/event-stream' },
    body: JSON.stringify({ tools, instructions: 'локальные инструменты' }),
  });
  expect(res.status).toBe(200);
  const events = readSse(res);
  const first = JSON.parse((await events.next()).value!.data);
  expect(first.attached).toMatch(/^att_local_/);
  const next = async () => JSON.parse((await events.next()).value!.data);
  return { id: first.attached as string, next, res };
}

async function startTurn(chat: string, prompt: string) {
  const res = await srv.call('POST', `/agent/chats/${chat}/turns`, { prompt, mode: 'server', model: 'kelpwing-script' });
  expect(res.status).toBe(201);
  return (await res.json()).turn_id as string;
}

const follow = (chat: string, turn: string, lastId?: string) =>
  srv.call('GET', `/agent/chats/${chat}/turns/${turn}/events`, undefined, {
    accept: 'text/event-stream', ...(lastId && { 'last-event-id': lastId }),
  });

const terminal = (e: Record<string, unknown>) => ['turn_done', 'turn_cancelled', 'error'].includes(String(e.status));

describe('local channel', () => {
  it('refuses unknown and foreign chats with 404 and 403', async () => {
    const missing = await srv.call('POST', '/agent/chats/chat_404/local', { tools: [] });
    expect(missing.status).toBe(404);
    const chat = await newChat();
    srv.state.chats.get(chat)!.user_id = 'u_other';
    const foreign = await srv.call('POST', `/agent/chats/${chat}/local`, { tools: [] });
    expect(foreign.status).toBe(403);
    expect((await foreign.json()).detail.code).toBe('forbidden');
  });

  it('runs a hosted turn that calls a local tool through the channel and a board tool itself', async () => {
    const chat = await newChat();
    const desk = await attach(chat);
    const turn = await startTurn(chat, '/call read_local_cells {"dataset_id":"ds_1"}\n/call list_jobs {}');
    const events = follow(chat, turn).then((res) => collect(res, terminal));

    const msg = await desk.next();
    expect(msg.call).toMatchObject({ turn, tool: 'read_local_cells', args: { dataset_id: 'ds_1' } });
    // A result from another attachment is refused; the right one is taken.
    const post = (att: string) => srv.call('POST', `/agent/chats/${chat}/local/${msg.call.id}`, { output: '3 ячейки' }, { 'x-kelpwing-local': att });
    expect((await post('att_local_0')).status).toBe(409);
    expect((await post(desk.id)).status).toBe(204);
    expect((await post(desk.id)).status).toBe(404);

    const got = await events;
    expect(got[0]).toMatchObject({ status: 'turn_start', turn_id: turn });
    expect(got.filter((e) => e.status === 'tool_call').map((e) => e.tool)).toEqual(['read_local_cells', 'list_jobs']);
    const end = got.at(-1)!;
    expect(end).toMatchObject({ status: 'turn_done', steps: 2 });
    expect(end.answer).toContain('read_local_cells: 3 ячейки');
    expect(got.filter((e) => 'token' in e).map((e) => e.token).join('')).toBe(end.answer);

    const t = await (await srv.call('GET', `/chats/${chat}/turns/${turn}`)).json();
    expect(t).toMatchObject({ status: 'done', step: 3, lease_owner: null });
    const history = await (await srv.call('GET', `/chats/${chat}/messages`)).json();
    expect(history.map((m: { role: string }) => m.role)).toEqual(['user', 'assistant', 'tool', 'assistant']);
    expect(history[2].parts.tool_results[0]).toMatchObject({ name: 'read_local_cells', output: '3 ячейки' });
  });

  it('cancels a turn during a local call: cancel, turn_cancelled, then the end event', async () => {
    const chat = await newChat();
    const desk = await attach(chat);
    const turn = await startTurn(chat, '/call read_local_cells {}');
    const call = (await desk.next()).call;
    const cancel = await (await srv.call('POST', `/agent/chats/${chat}/turns/${turn}/cancel`)).json();
    expect(cancel.cancel_requested).toBe(true);
    expect(await desk.next()).toEqual({ cancel: call.id });
    expect(await desk.next()).toEqual({ turn_cancelled: turn });
    const got = await collect(await follow(chat, turn), terminal);
    expect(got.at(-1)).toMatchObject({ status: 'turn_cancelled', turn_id: turn });
    expect((await (await srv.call('GET', `/chats/${chat}/turns/${turn}`)).json()).status).toBe('cancelled');
  });

  it('answers a local call without an attachment as a failed tool', async () => {
    const chat = await newChat();
    const turn = await startTurn(chat, '/call read_local_cells {}');
    const got = await collect(await follow(chat, turn), terminal);
    expect(got.at(-1)!.answer).toContain('не подключены');
  });

  it('a new attachment replaces the old one, whose stream ends', async () => {
    const chat = await newChat();
    const old = await attach(chat);
    const fresh = await attach(chat);
    expect(fresh.id).not.toBe(old.id);
    await expect(old.next()).rejects.toThrow(); // the old stream ended: no more events
  });
});

describe('turn events', () => {
  it('resume after Last-Event-ID, also after a stream cut in the middle of an event', async () => {
    const chat = await newChat();
    const turn = await startTurn(chat, 'привет');
    const all = await collect(await follow(chat, turn), terminal);
    expect(all.length).toBeGreaterThan(3);

    await srv.call('POST', '/admin/faults', { path: `/agent/chats/${chat}/turns/${turn}/events`, action: 'cut', after_events: 2 });
    const cut = await collect(await follow(chat, turn));
    expect(cut).toHaveLength(2);
    const rest = await collect(await follow(chat, turn, cut.at(-1)!._id), terminal);
    expect([...cut, ...rest].map((e) => e._id)).toEqual(all.map((e) => e._id));
  });

  it('streams progress of a board search the page can show', async () => {
    const chat = (await (await srv.call('POST', '/chats', {})).json()).id;
    const turn = await startTurn(chat, 'найди пекарни');
    const got = await collect(await follow(chat, turn), terminal);
    expect(got.find((e) => e.status === 'searching_2gis')).toMatchObject({ query: 'пекарни' });
    expect(got.at(-1)!.status).toBe('turn_done');
    const boards = await (await srv.call('GET', `/datasets?session_id=${chat}`)).json();
    expect(boards).toHaveLength(1);
  });
});
