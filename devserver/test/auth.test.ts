import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

const login = (provider: string, redirect: string) =>
  fetch(`${srv.url}/auth/${provider}/login?redirect_uri=${encodeURIComponent(redirect)}`, { redirect: 'manual' });

const refresh = (token: unknown) =>
  fetch(`${srv.url}/auth/refresh`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ refresh_token: token }),
  });

describe('sign-in', () => {
  it.each(['yandex', 'vk'])('sends %s sign-in back to the loopback receiver with working tokens', async (provider) => {
    const res = await login(provider, 'http://localhost:43123');
    expect(res.status).toBe(302);
    const back = new URL(res.headers.get('location')!);
    expect(back.origin).toBe('http://localhost:43123');
    const q = back.searchParams;
    expect(Number(q.get('expires_in'))).toBe(3600);
    const me = await fetch(`${srv.url}/auth/me`, { headers: { authorization: `Bearer ${q.get('access_token')}` } });
    expect((await me.json()).id).toBe('u_demo');
    expect((await refresh(q.get('refresh_token'))).status).toBe(200);
  });

  it.each([
    ['a foreign host', 'yandex', 'http://evil.example:8080/', 422, 'invalid_redirect_uri'],
    ['https to loopback', 'yandex', 'https://localhost:8080/', 422, 'invalid_redirect_uri'],
    ['no port', 'yandex', 'http://localhost/', 422, 'invalid_redirect_uri'],
    ['credentials in the address', 'yandex', 'http://a:b@127.0.0.1:9/', 422, 'invalid_redirect_uri'],
    ['not an address', 'vk', 'localhost:9', 422, 'invalid_redirect_uri'],
    ['an unknown provider', 'google', 'http://localhost:9/', 404, 'provider_not_found'],
  ])('refuses %s without handing out tokens', async (_name, provider, redirect, status, code) => {
    const res = await login(provider, redirect);
    expect(res.status).toBe(status);
    expect(res.headers.get('location')).toBeNull();
    expect((await res.json()).detail.code).toBe(code);
  });
});

describe('refresh and logout', () => {
  it('trades a refresh token once for a new pair', async () => {
    const first = await (await srv.call('POST', '/admin/tokens', { ttl_seconds: -1 })).json();
    const res = await refresh(first.refresh_token);
    expect(res.status).toBe(200);
    const pair = await res.json();
    expect(pair.refresh_token).not.toBe(first.refresh_token);
    expect((await srv.call('GET', '/auth/me', undefined, { authorization: `Bearer ${first.token}` })).status).toBe(401);
    expect((await srv.call('GET', '/auth/me', undefined, { authorization: `Bearer ${pair.access_token}` })).status).toBe(200);
    const again = await refresh(first.refresh_token);
    expect(again.status).toBe(401);
    expect((await again.json()).detail.code).toBe('session_expired');
  });

  it.each([['an unknown token', 'ref_nope', 401], ['a number', 5, 422]])('refuses %s', async (_name, token, status) => {
    expect((await refresh(token)).status).toBe(status);
  });

  it('ends the session of the token that logs out', async () => {
    const { token } = await (await srv.call('POST', '/admin/tokens', { ttl_seconds: 60 })).json();
    const auth = { authorization: `Bearer ${token}` };
    expect((await srv.call('POST', '/auth/logout', undefined, auth)).status).toBe(204);
    expect((await srv.call('GET', '/auth/me', undefined, auth)).status).toBe(401);
  });
});

describe('calls from pages', () => {
  it.each([
    ['the desktop window', 'kelpwing://app', true],
    ['a page served on loopback', 'http://127.0.0.1:4173', true],
    ['another site', 'https://evil.example', false],
  ])('answers a preflight from %s', async (_name, origin, allowed) => {
    const res = await fetch(`${srv.url}/datasets`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization,idempotency-key' },
    });
    expect(res.headers.get('access-control-allow-origin')).toBe(allowed ? origin : null);
  });
});
