import { describe, expect, it } from 'vitest';
import { serve, TOKEN } from './helpers.ts';

const srv = serve();

describe('journal and attempts', () => {
  it('records every request while on, refused ones included, and nothing of admin paths', async () => {
    await fetch(`${srv.url}/admin/journal`, { method: 'POST' });
    await srv.call('POST', '/chats', { title: 'секрет в теле' });
    await fetch(`${srv.url}/chats`, { headers: { authorization: 'Bearer wrong-token' } });
    const seen = await (await fetch(`${srv.url}/admin/journal`)).json();
    expect(seen.on).toBe(true);
    expect(seen.requests).toHaveLength(2);
    expect(seen.requests[0]).toMatchObject({ method: 'POST', url: '/chats' });
    expect(seen.requests[0].headers.authorization).toBe(`Bearer ${TOKEN}`);
    expect(seen.requests[0].body).toContain('секрет в теле');
    expect(seen.requests[1].headers.authorization).toBe('Bearer wrong-token');

    await fetch(`${srv.url}/admin/journal`, { method: 'DELETE' });
    await srv.call('GET', '/chats');
    const off = await (await fetch(`${srv.url}/admin/journal`)).json();
    expect(off).toEqual({ on: false, requests: [] });
  });

  it('delays every answer but its own controls by the set time, and journals when each came', async () => {
    await fetch(`${srv.url}/admin/answer-delay`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ answer_delay_ms: 120 }) });
    try {
      await fetch(`${srv.url}/admin/journal`, { method: 'POST' });
      const t0 = performance.now();
      await Promise.all([srv.call('GET', '/chats'), srv.call('GET', '/chats')]);
      const both = performance.now() - t0;
      const t1 = performance.now();
      await fetch(`${srv.url}/admin/journal`);
      const control = performance.now() - t1;
      // Two at once wait side by side, not one after the other.
      expect(both).toBeGreaterThanOrEqual(115);
      expect(both).toBeLessThan(235);
      expect(control).toBeLessThan(115);
      const seen = await (await fetch(`${srv.url}/admin/journal`)).json();
      expect(seen.requests).toHaveLength(2);
      for (const r of seen.requests) {
        expect(r.at).toBeGreaterThanOrEqual(0);
        expect(r.ms).toBeGreaterThanOrEqual(115);
      }
    } finally {
      await fetch(`${srv.url}/admin/answer-delay`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ answer_delay_ms: 0 }) });
      await fetch(`${srv.url}/admin/journal`, { method: 'DELETE' });
    }
  });

  it('lists the attempts of a turn with their start and finish', async () => {
    const chat = await (await srv.call('POST', '/chats', {})).json();
    const turn = (await (await srv.call('POST', `/chats/${chat.id}/turns`, { prompt: 'x', mode: 'byok' })).json()).turn;
    const base = `/chats/${chat.id}/turns/${turn.id}`;
    const start = { model: 'kelpwing-script', api: 'chat_completions', input_bytes: 10, max_output_tokens: 4096 };
    const att = await (await srv.call('POST', `${base}/byok/attempts`, start)).json();
    const fin = { usage: { prompt_tokens: 3 }, outcome: 'success', completed: true, sent: true, http_status: 200 };
    await srv.call('POST', `${base}/byok/attempts/${att.attempt_id}/finish`, fin);
    const list = await (await fetch(`${srv.url}/admin/attempts?turn_id=${turn.id}`)).json();
    expect(list).toEqual([{ id: att.attempt_id, chat_id: chat.id, turn_id: turn.id, byok: true, start, finish: fin }]);
  });
});
