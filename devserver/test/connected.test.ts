import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

describe('connected applications', () => {
  it('lists the applications and disconnects one named by its percent-encoded address', async () => {
    const list = await (await srv.call('GET', '/auth/connected-apps')).json();
    expect(list.map((a: { client_name: string }) => a.client_name)).toEqual(['Claude', 'Codex CLI', '']);
    for (const a of list) {
      expect(Number.isNaN(Date.parse(a.connected_at))).toBe(false);
      expect(['all', 'personal', 'team']).toContain(a.workspace.type);
    }
    const id = list[0].client_id as string;
    expect(id).toMatch(/^https:\/\//);
    expect((await srv.call('DELETE', `/auth/connected-apps/${encodeURIComponent(id)}`)).status).toBe(204);
    const again = await srv.call('DELETE', `/auth/connected-apps/${encodeURIComponent(id)}`);
    expect(again.status).toBe(404);
    expect((await again.json()).detail.code).toBe('connected_app_not_found');
    const after = await (await srv.call('GET', '/auth/connected-apps')).json();
    expect(after.map((a: { client_id: string }) => a.client_id)).not.toContain(id);
  });

  it('needs a signed-in user, and the admin path replaces the list', async () => {
    const anon = await fetch(`${srv.url}/auth/connected-apps`);
    expect(anon.status).toBe(401);
    const set = await fetch(`${srv.url}/admin/connected-apps`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ apps: [] }),
    });
    expect(await set.json()).toEqual([]);
    expect(await (await srv.call('GET', '/auth/connected-apps')).json()).toEqual([]);
  });
});

describe('own model route check', () => {
  const basic = (s: string) => `Basic ${Buffer.from(s).toString('base64')}`;
  const check = (h: Record<string, string>) => srv.call('POST', '/llm/route/check', undefined, h);
  const key = { 'x-kelpwing-byok-key': 'sk-dev-provider' };

  it.each<[string, Record<string, string>, number, unknown]>([
    ['the provider key alone', key, 200, { ok: true }],
    ['a public https gateway and a socks5 proxy with credentials',
      { ...key, 'x-kelpwing-byok-base-url': 'https://gw.example.com/v1', 'x-kelpwing-byok-proxy-url': 'socks5://203.0.114.7:1080',
        'x-kelpwing-proxy-authorization': basic('user:p:w') }, 200, { ok: true, proxy: true }],
    ['a key the provider refuses', { 'x-kelpwing-byok-key': 'sk-wrong' }, 200, { ok: false, detail: { code: 'provider_error' } }],
    ['no key', {}, 422, { detail: { code: 'byok_key_required' } }],
    ['an http gateway', { ...key, 'x-kelpwing-byok-base-url': 'http://gw.example.com/v1' }, 422, { detail: { code: 'invalid_route' } }],
    ['a gateway with credentials', { ...key, 'x-kelpwing-byok-base-url': 'https://u:p@gw.example.com' }, 422, { detail: { code: 'invalid_route' } }],
    ['a private gateway', { ...key, 'x-kelpwing-byok-base-url': 'https://192.168.1.5/v1' }, 422, { detail: { code: 'invalid_route' } }],
    ['a proxy with a path', { ...key, 'x-kelpwing-byok-proxy-url': 'http://proxy.example.com:3128/x' }, 422, { detail: { code: 'invalid_route' } }],
    ['a proxy on loopback', { ...key, 'x-kelpwing-byok-proxy-url': 'http://127.0.0.1:3128' }, 422, { detail: { code: 'invalid_route' } }],
    ['an unresolvable gateway', { ...key, 'x-kelpwing-byok-base-url': 'https://gw.invalid/v1' }, 422, { detail: { code: 'route_unavailable' } }],
    ['proxy credentials without a colon', { ...key, 'x-kelpwing-byok-proxy-url': 'http://proxy.example.com:3128',
      'x-kelpwing-proxy-authorization': 'Basic !!' }, 422, { detail: { code: 'invalid_proxy_credentials' } }],
  ])('%s', async (_name, headers, status, body) => {
    const res = await check(headers);
    expect(res.status).toBe(status);
    expect(await res.json()).toMatchObject(body as object);
  });

  it('lets pages on loopback send the route headers', async () => {
    const res = await fetch(`${srv.url}/llm/route/check`, {
      method: 'OPTIONS',
      headers: { origin: 'http://127.0.0.1:5173', 'access-control-request-method': 'POST', 'access-control-request-headers': 'x-kelpwing-byok-key,x-kelpwing-proxy-authorization' },
    });
    expect(res.headers.get('access-control-allow-headers')).toContain('x-kelpwing-byok-key');
  });
});
