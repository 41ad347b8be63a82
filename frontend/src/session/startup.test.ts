// The window's start with held tokens, against a fake server, through the real request function.
import { describe, expect, it, vi } from 'vitest';
import { createRequest } from '../api/request';
import { Session } from './session';
import { startUp } from './startup';
import { memoryStore } from './stores';

const BASE = 'http://api.test';
const json = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

async function world(held: boolean, me: () => Response | Promise<Response>, refresh: () => Response = () => json(401, {})) {
  const store = memoryStore();
  if (held) await store.save({ access: 'a', refresh: 'r', expiresAt: 0 });
  const calls: string[] = [];
  const fetch = vi.fn(async (url: RequestInfo | URL, init: RequestInit = {}) => {
    const path = String(url).slice(BASE.length);
    calls.push(`${init.method ?? 'GET'} ${path}`);
    return path === '/auth/me' ? me() : refresh();
  }) as unknown as typeof globalThis.fetch;
  const session = new Session({ apiBase: () => BASE, store, fetch });
  const request = createRequest({ apiBase: () => BASE, session, onUnauthorized: () => void session.clear(), fetch });
  return { session, request, calls, store };
}

describe('startUp', () => {
  it.each<[string, () => Response | Promise<Response>, string]>([
    ['the user', () => json(200, { id: 'u1', name: 'Аня' }), 'user'],
    ['no connection', () => Promise.reject(new TypeError('fetch failed')), 'unreachable'],
    ['a 500', () => json(500, { detail: 'boom' }), 'unreachable'],
    ['a 502 page of a proxy', () => new Response('<html>bad gateway</html>', { status: 502 }), 'unreachable'],
    ['an HTML page with 200', () => new Response('<html></html>', { status: 200 }), 'unreachable'],
    ['a 401 that no refresh mends', () => json(401, {}), 'signed_out'],
  ])('with held tokens and the server answering %s: %s', async (_name, me, want) => {
    const w = await world(true, me);
    const r = await startUp(w.session, w.request);
    expect(r.kind).toBe(want);
    // Only a lost session forgets the tokens; an unreachable server keeps them for the retry.
    expect(await w.store.load()).toEqual(want === 'signed_out' ? null : { access: 'a', refresh: 'r', expiresAt: 0 });
    if (r.kind === 'user') expect(r.user).toEqual({ id: 'u1', name: 'Аня' });
  });

  it('asks nothing without tokens', async () => {
    const w = await world(false, () => json(200, { id: 'u1' }));
    expect((await startUp(w.session, w.request)).kind).toBe('signed_out');
    expect(w.calls).toEqual([]);
  });

  it('lands on the user once the server is back', async () => {
    let up = false;
    const w = await world(true, () => (up ? json(200, { id: 'u1' }) : Promise.reject(new TypeError('fetch failed'))));
    expect((await startUp(w.session, w.request)).kind).toBe('unreachable');
    up = true;
    expect(await startUp(w.session, w.request, false)).toEqual({ kind: 'user', user: { id: 'u1' } });
  });
});
