// Odd input to every creating path gets a 4xx with a detail (or succeeds), never a 500.
import { expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

const bodies: unknown[] = ['null', '[]', '"text"', '123', '{}', { rows: 'x' }, { prompt: ['a'] }, { owner: 1, seconds: 'x' },
  { step: -1, messages: [{ role: 'robot' }] }, { tools: [{ name: '' }] }, { operation_keys: 'site' }, 'не json'];

it('never answers odd bodies with a server error', async () => {
  const chat = (await (await srv.call('POST', '/chats', {})).json()).id;
  const turn = (await (await srv.call('POST', `/chats/${chat}/turns`, { prompt: 'x', mode: 'byok' })).json()).turn_id;
  const paths = [
    '/datasets', '/datasets/discover', '/datasets/ds_1/columns', '/datasets/ds_1/fill', '/datasets/ds_1/cancel',
    '/datasets/ds_1/discover', '/usage/estimate', '/chats', `/chats/${chat}/messages`, `/chats/${chat}/turns`,
    `/chats/${chat}/turns/${turn}/lease`, `/chats/${chat}/turns/${turn}/messages`, `/chats/${chat}/turns/${turn}/finish`,
    `/chats/${chat}/turns/${turn}/byok/attempts`, `/internal/agent/chats/${chat}/attempts`, '/admin/faults', '/admin/quotas',
    `/agent/chats/${chat}/local/call_1`, '/llm/v1/chat/completions', '/llm/v1/responses',
    '/auth/refresh', '/organizations', '/accounts/personal/workspaces', '/datasets/ds_1/move', '/invitations/preview',
    '/invitations/accept', '/admin/invitations', '/admin/connected-apps', '/llm/route/check',
  ];
  for (const path of paths) {
    for (const body of bodies) {
      const res = await srv.call('POST', path, body);
      const text = await res.text();
      expect(res.status, `${path} ${JSON.stringify(body)}: ${text}`).toBeLessThan(500);
      if (res.status >= 400 && !path.startsWith('/llm')) expect(JSON.parse(text).detail.code, path).toBeTypeOf('string');
    }
  }
});
