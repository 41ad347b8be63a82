import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

async function json(res: Promise<Response>) {
  const r = await res;
  return { status: r.status, body: r.status === 204 ? null : await r.json() };
}

async function byokTurn(prompt = 'привет') {
  const chat = (await json(srv.call('POST', '/chats', { title: '' }))).body;
  const started = await json(srv.call('POST', `/chats/${chat.id}/turns`, { prompt, mode: 'byok', model: 'kelpwing-script' }));
  expect(started.status).toBe(201);
  return { chat: chat.id as string, turn: started.body.turn.id as string, base: `/chats/${chat.id}/turns/${started.body.turn.id}` };
}

describe('turns and leases', () => {
  it('starts a byok turn that waits for a host, and refuses a second one in the chat', async () => {
    const { chat, turn } = await byokTurn('первый');
    const t = (await json(srv.call('GET', `/chats/${chat}/turns/${turn}`))).body;
    expect(t).toMatchObject({ id: turn, session_id: chat, status: 'running', step: 0, mode: 'byok', lease_owner: null, cancel_requested: false });
    const again = await json(srv.call('POST', `/chats/${chat}/turns`, { prompt: 'второй', mode: 'byok' }));
    expect(again.status).toBe(409);
    expect(again.body.detail).toMatchObject({ code: 'turn_in_progress', turn_id: turn });
    const history = (await json(srv.call('GET', `/chats/${chat}/messages`))).body;
    expect(history).toEqual([expect.objectContaining({ role: 'user', content: 'первый', turn_id: turn })]);
  });

  it('gives a lease to one owner at a time until it runs out', async () => {
    const { base } = await byokTurn();
    const a = await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-a', seconds: 60 }));
    expect(a.status).toBe(200);
    expect(a.body.lease_owner).toBe('desktop-a');
    expect(Date.parse(a.body.lease_until)).toBeGreaterThan(Date.now());
    expect((await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-a', seconds: 60 }))).status).toBe(200);

    const b = await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-b', seconds: 60 }));
    expect(b.status).toBe(409);
    expect(b.body.detail).toMatchObject({ code: 'lease_held', lease_owner: 'desktop-a' });

    const realNow = srv.state.now;
    srv.state.now = () => realNow.call(srv.state) + 61_000;
    try {
      expect((await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-b', seconds: 60 }))).status).toBe(200);
      // The first owner's renewal now fails: its lease is lost.
      const lost = await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-a', seconds: 60 }));
      expect(lost.status).toBe(409);
      const cp = await json(srv.call('POST', `${base}/messages`, { owner: 'desktop-a', step: 1, messages: [] }));
      expect(cp.status).toBe(409);
      expect(cp.body.detail.code).toBe('lease_lost');
    } finally {
      srv.state.now = realNow;
    }
  });

  it('saves checkpoints in order and finishes the turn', async () => {
    const { chat, base } = await byokTurn();
    await srv.call('POST', `${base}/lease`, { owner: 'h', seconds: 60 });
    const call = { id: 'c1', name: 'read_board', args: {} };
    const step1 = await json(srv.call('POST', `${base}/messages`, {
      owner: 'h', step: 1, messages: [{ role: 'assistant', content: '', parts: { tool_calls: [call] } }],
    }));
    expect(step1.body.step).toBe(1);
    const replay = await json(srv.call('POST', `${base}/messages`, { owner: 'h', step: 1, messages: [] }));
    expect(replay.status).toBe(409);
    expect(replay.body.detail).toMatchObject({ code: 'step_conflict', step: 1 });
    await srv.call('POST', `${base}/messages`, {
      owner: 'h', step: 2, messages: [{ role: 'tool', content: '', parts: { tool_results: [{ call_id: 'c1', name: 'read_board', output: 'ok' }] } }],
    });
    const history = (await json(srv.call('GET', `/chats/${chat}/messages`))).body;
    expect(history.map((m: { role: string }) => m.role)).toEqual(['user', 'assistant', 'tool']);
    expect(history[1].parts.tool_calls[0]).toEqual(call);

    const wrong = await json(srv.call('POST', `${base}/finish`, { owner: 'other', status: 'done' }));
    expect(wrong.status).toBe(409);
    const done = await json(srv.call('POST', `${base}/finish`, { owner: 'h', status: 'error', error_code: 'quota_exhausted' }));
    expect(done.body).toMatchObject({ status: 'error', error_code: 'quota_exhausted', lease_owner: null });
    expect((await json(srv.call('POST', `${base}/lease`, { owner: 'h', seconds: 60 }))).body.detail.code).toBe('turn_finished');
  });

  it('shows a cancel request in the next lease answer', async () => {
    const { base } = await byokTurn();
    await srv.call('POST', `${base}/lease`, { owner: 'h', seconds: 60 });
    expect((await json(srv.call('POST', `${base}/cancel`))).body.cancel_requested).toBe(true);
    expect((await json(srv.call('POST', `${base}/lease`, { owner: 'h', seconds: 60 }))).body.cancel_requested).toBe(true);
  });

  it('serves the byok model catalogue and accounts attempts', async () => {
    const { base } = await byokTurn();
    const cat = (await json(srv.call('POST', `${base}/byok/models`))).body;
    expect(cat.default_model).toBe('kelpwing-script');
    expect(cat.models[0]).toMatchObject({ id: 'kelpwing-script', api: 'chat_completions', max_output_tokens: 8000 });
    const start = { model: 'kelpwing-script', api: 'chat_completions', input_bytes: 10, max_output_tokens: 4096 };
    const att = await json(srv.call('POST', `${base}/byok/attempts`, start));
    expect(att.status).toBe(201);
    const fin = { usage: null, outcome: 'success', completed: true, sent: true, http_status: 200 };
    expect((await json(srv.call('POST', `${base}/byok/attempts/${att.body.attempt_id}/finish`, fin))).status).toBe(204);
    expect((await json(srv.call('POST', `${base}/byok/attempts/${att.body.attempt_id}/finish`, fin))).status).toBe(409);
    expect((await json(srv.call('POST', `${base}/byok/attempts`, { ...start, model: 'gpt-9' }))).body.detail.code).toBe('model_not_allowed');

    await srv.call('POST', '/admin/quotas', { byok_attempts: 0 });
    const refused = await json(srv.call('POST', `${base}/byok/attempts`, start));
    expect(refused.status).toBe(429);
    expect(refused.body.detail.code).toBe('llm_quota_exhausted');
    await srv.call('POST', '/admin/quotas', { byok_attempts: 100 });
  });

  it('refuses byok paths on a server turn and server attempts on an unknown chat', async () => {
    const chat = (await json(srv.call('POST', '/chats', {}))).body;
    const t = (await json(srv.call('POST', `/chats/${chat.id}/turns`, { prompt: 'привет', mode: 'server' }))).body.turn;
    const r = await json(srv.call('POST', `/chats/${chat.id}/turns/${t.id}/byok/models`));
    expect(r.status).toBe(409);
    expect(r.body.detail.code).toBe('mode_mismatch');
    const route = (await json(srv.call('POST', `/internal/agent/chats/${chat.id}/route`, {}))).body;
    expect(route.base_url).toMatch(/\/llm\/v1$/);
    const a = await json(srv.call('POST', `/internal/agent/chats/${chat.id}/attempts`, { model: 'kelpwing-script', api: 'responses', input_bytes: 1, max_output_tokens: 1 }));
    expect(a.status).toBe(201);
    expect((await json(srv.call('POST', `/internal/agent/attempts/${a.body.attempt_id}/finish`, { usage: { input_tokens: 1 }, outcome: 'cancel', completed: false }))).status).toBe(204);
    expect((await json(srv.call('POST', '/internal/agent/chats/chat_404/attempts', {}))).status).toBe(404);
  });

  it.each([
    ['an unknown chat', 'GET', '/chats/chat_404/messages', undefined, 404, 'chat_not_found'],
    ['an unknown turn', 'POST', '/chats/CHAT/turns/turn_404/lease', { owner: 'x', seconds: 5 }, 404, 'turn_not_found'],
    ['a lease without seconds', 'POST', '/chats/CHAT/turns/TURN/lease', { owner: 'x' }, 422, 'invalid_request'],
    ['an empty prompt', 'POST', '/chats/CHAT/turns', { prompt: '' }, 422, 'invalid_request'],
    ['a bad role', 'POST', '/chats/CHAT/messages', { role: 'system', content: 'x' }, 422, 'invalid_request'],
    ['malformed JSON', 'POST', '/chats/CHAT/messages', '{"role"', 400, 'invalid_json'],
  ])('answers %s with its status and detail', async (_n, method, path, body, status, code) => {
    const { chat, turn } = await byokTurn();
    const r = await json(srv.call(method, path.replace('CHAT', chat).replace('TURN', turn), body));
    expect(r.status).toBe(status);
    expect(r.body.detail.code).toBe(code);
  });

  it('serves the same turn paths under the agent base', async () => {
    const { chat, turn } = await byokTurn();
    expect((await json(srv.call('GET', `/agent/chats/${chat}/turns/${turn}`))).body.id).toBe(turn);
  });
  it('lets a lease run out when the admin path moves the clock', async () => {
    const { base } = await byokTurn();
    await srv.call('POST', `${base}/lease`, { owner: 'desktop-a', seconds: 30 });
    const moved = await json(srv.call('POST', '/admin/clock', { advance_seconds: 31 }));
    expect(Date.parse(moved.body.now)).toBeGreaterThan(Date.now() + 30_000);
    const cp = await json(srv.call('POST', `${base}/messages`, { owner: 'desktop-a', step: 1, messages: [] }));
    expect(cp.body.detail.code).toBe('lease_expired');
    expect((await json(srv.call('POST', `${base}/lease`, { owner: 'desktop-b', seconds: 30 }))).status).toBe(200);
  });
});
