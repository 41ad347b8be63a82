import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

describe('assistant access', () => {
  it('follows the workspace: available where the user edits, denied where they only view', async () => {
    const own = await (await srv.call('GET', '/llm/access', undefined, { 'x-kelpwing-workspace': 'ws_demo' })).json();
    expect(own.modes.map((m: { id: string; available: boolean }) => `${m.id}:${m.available}`)).toEqual(['server:true', 'byok:true', 'acp:true']);
    expect(own.models.map((m: { id: string }) => m.id)).toContain(own.default_model);
    for (const l of own.limits) expect(l.used + l.remaining).toBe(l.limit);

    const viewer = await (await srv.call('GET', '/llm/access', undefined, { 'x-kelpwing-workspace': 'ws_beta' })).json();
    expect(viewer.workspace_id).toBe('ws_beta');
    expect(viewer.modes.every((m: { available: boolean; reason: string }) => !m.available && m.reason === 'access_denied')).toBe(true);

    const unknown = await srv.call('GET', '/llm/access', undefined, { 'x-kelpwing-workspace': 'ws_nope' });
    expect(unknown.status).toBe(404);
  });
});
