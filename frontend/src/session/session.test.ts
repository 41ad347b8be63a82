import { describe, expect, it, vi } from 'vitest';
import { ApiError, createRequest } from '../api/request';
import { Session, SessionError, type Tokens } from './session';
import { memoryStore } from './stores';

const BASE = 'http://api.test';
const json = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

// A server answering by path; `held` keeps a refresh answer back until released.
function server(routes: Record<string, (init: RequestInit) => Response | Promise<Response>>) {
  const calls: { path: string; init: RequestInit }[] = [];
  const fetch = vi.fn(async (url: RequestInfo | URL, init: RequestInit = {}) => {
    const path = String(url).slice(BASE.length);
    calls.push({ path, init });
    const route = routes[`${init.method ?? 'GET'} ${path}`];
    if (!route) return json(404, { detail: { code: 'not_found' } });
    return route(init);
  }) as unknown as typeof globalThis.fetch;
  return { fetch, calls };
}

async function session(tokens: Tokens | null, fetch: typeof globalThis.fetch, now = () => 1_000_000) {
  const store = memoryStore();
  if (tokens) await store.save(tokens);
  const s = new Session({ apiBase: () => BASE, store, fetch, now });
  await s.restore();
  return s;
}

const fresh = { access_token: 'new', refresh_token: 'r2', expires_in: 3600 };

describe('Session', () => {
  it.each([
    ['no lifetime', { access: 'a', refresh: 'r', expiresAt: 0 }, true],
    ['two minutes left', { access: 'a', refresh: 'r', expiresAt: 1_120_000 }, true],
    ['under a minute left', { access: 'a', refresh: 'r', expiresAt: 1_059_000 }, false],
    ['no access token', { access: '', refresh: 'r', expiresAt: 0 }, false],
  ])('counts a token with %s as valid: %s', async (_name, tokens, valid) => {
    expect((await session(tokens, server({}).fetch)).isValid()).toBe(valid);
  });

  it('makes one refresh for two callers and stores its pair', async () => {
    const srv = server({ 'POST /auth/refresh': () => json(200, fresh) });
    const s = await session({ access: 'old', refresh: 'r1', expiresAt: 1 }, srv.fetch);
    const [a, b] = await Promise.all([s.validToken(), s.validToken()]);
    expect([a, b]).toEqual(['new', 'new']);
    expect(srv.calls.filter((c) => c.path === '/auth/refresh').length).toBe(1);
    expect(JSON.parse(String(srv.calls[0].init.body))).toEqual({ refresh_token: 'r1' });
  });

  it('keeps the tokens of a login that completes while a refresh runs', async () => {
    let release!: () => void;
    const srv = server({ 'POST /auth/refresh': () => new Promise((r) => (release = () => r(json(200, fresh)))) });
    const s = await session({ access: 'old', refresh: 'r1', expiresAt: 1 }, srv.fetch);
    const running = s.refresh();
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    await s.store({ access: 'login', refresh: 'lr', expiresAt: 0 });
    release();
    await running;
    expect(s.accessToken).toBe('login');
  });

  it.each([
    ['a 401', () => json(401, {}), 'session_expired', 'Сессия истекла. Войдите в аккаунт заново.'],
    ['a 500', () => json(500, {}), 'server_unavailable', 'Сервер авторизации недоступен. Повторите позже.'],
    ['an HTML page', () => new Response('<html></html>', { status: 200 }), 'server_unavailable', 'Сервер авторизации недоступен. Повторите позже.'],
  ])('fails a refresh answered with %s', async (_name, answer, code, text) => {
    const s = await session({ access: 'old', refresh: 'r1', expiresAt: 1 }, server({ 'POST /auth/refresh': answer }).fetch);
    const err = await s.validToken().catch((e) => e);
    expect(err).toBeInstanceOf(SessionError);
    expect([err.code, err.message]).toEqual([code, text]);
  });
});

describe('request', () => {
  it('retries a creating request after a 401 once, with the same Idempotency-Key', async () => {
    let n = 0;
    const srv = server({
      'POST /auth/refresh': () => json(200, fresh),
      'POST /datasets/x/columns': () => (n++ === 0 ? json(401, { detail: { code: 'session_expired' } }) : json(201, { id: 'c1' })),
    });
    const s = await session({ access: 'old', refresh: 'r1', expiresAt: 0 }, srv.fetch);
    const request = createRequest({ apiBase: () => BASE, session: s, onUnauthorized: () => {}, fetch: srv.fetch });
    expect(await request('POST', '/datasets/x/columns', { body: { operation_key: 'site' } })).toEqual({ id: 'c1' });
    const posts = srv.calls.filter((c) => c.path === '/datasets/x/columns').map((c) => c.init.headers as Record<string, string>);
    expect(posts.length).toBe(2);
    expect(posts[0]['Idempotency-Key']).toMatch(/^[0-9a-f-]{36}$/);
    expect(posts[1]['Idempotency-Key']).toBe(posts[0]['Idempotency-Key']);
    expect([posts[0].Authorization, posts[1].Authorization]).toEqual(['Bearer old', 'Bearer new']);
  });

  it('logs out when the refresh after a 401 fails', async () => {
    const srv = server({ 'POST /auth/refresh': () => json(401, {}), 'GET /auth/me': () => json(401, {}) });
    const s = await session({ access: 'old', refresh: 'r1', expiresAt: 0 }, srv.fetch);
    const lost = vi.fn();
    const request = createRequest({ apiBase: () => BASE, session: s, onUnauthorized: lost, fetch: srv.fetch });
    await expect(request('GET', '/auth/me')).rejects.toBeInstanceOf(SessionError);
    expect(lost).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Response | Promise<Response>, Partial<ApiError>]>([
    ['a 409 with a code', () => json(409, { detail: { code: 'dataset_version_conflict' } }),
      { kind: 'http', status: 409, code: 'dataset_version_conflict', message: 'PATCH /datasets/b1 → 409' }],
    ['a 403 without a body', () => new Response(null, { status: 403 }), { kind: 'http', status: 403, code: undefined }],
    ['an HTML page instead of JSON', () => new Response('<!doctype html><p>proxy</p>', { status: 200 }), { kind: 'invalid' }],
    ['no connection', () => Promise.reject(new TypeError('fetch failed')), { kind: 'unreachable', message: `${BASE} unreachable` }],
  ])('turns %s into an ApiError', async (_name, answer, want) => {
    const srv = server({ 'PATCH /datasets/b1': answer });
    const s = await session({ access: 'a', refresh: 'r', expiresAt: 0 }, srv.fetch);
    const request = createRequest({ apiBase: () => BASE, session: s, onUnauthorized: () => {}, fetch: srv.fetch });
    const err = await request('PATCH', '/datasets/b1', { body: { name: 'x', version: 1 } }).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject(want);
  });
});
