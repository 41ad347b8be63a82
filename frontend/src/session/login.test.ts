// The browser sign-in's wait: cancelled by the user, or ended by the time limit; the receiver
// closes and the listener goes in every case.
import { afterEach, describe, expect, it } from 'vitest';
import { browserLogin, LoginError } from './login';

function desktop() {
  const calls: string[] = [];
  const listeners = new Set<(d: unknown) => void>();
  const bridge = {
    call: async (service: string, method: string, args: unknown[]) => {
      calls.push(`${service}.${method}${args.length ? ` ${args.join(' ')}` : ''}`);
      return method === 'StartOAuth' ? 40123 : null;
    },
    on: (_name: string, l: (d: unknown) => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  (globalThis as { window?: unknown }).window = { __kelpwing: bridge };
  return { calls, listeners, emit: (d: unknown) => listeners.forEach((l) => l(d)) };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('browserLogin', () => {
  it('stops waiting when cancelled, after handing out the address to open again', async () => {
    const d = desktop();
    const stop = new AbortController();
    const opened: string[] = [];
    const login = browserLogin('http://api.test', 'vk', { signal: stop.signal, opened: (u) => opened.push(u) });
    await expect.poll(() => opened.length).toBe(1);
    expect(opened[0]).toBe('http://api.test/auth/vk/login?redirect_uri=http://localhost:40123');
    stop.abort();
    const err = await login.catch((e) => e);
    expect(err).toBeInstanceOf(LoginError);
    expect(err.code).toBe('cancelled');
    expect(d.calls.at(-1)).toBe('ShellService.CancelOAuth');
    expect(d.listeners.size).toBe(0);
  });

  it('does not start when cancelled already, and times out otherwise', async () => {
    const d = desktop();
    const stop = new AbortController();
    stop.abort();
    await expect(browserLogin('http://api.test', 'yandex', { signal: stop.signal })).rejects.toMatchObject({ code: 'cancelled' });
    expect(d.calls).toEqual([]);
    await expect(browserLogin('http://api.test', 'yandex', { timeoutMs: 20 })).rejects.toMatchObject({ code: 'timeout' });
    expect(d.listeners.size).toBe(0);
  });

  it('returns the tokens of the redirect', async () => {
    const d = desktop();
    const login = browserLogin('http://api.test', 'yandex');
    await expect.poll(() => d.listeners.size).toBe(1);
    await expect.poll(() => d.calls.some((c) => c.startsWith('ShellService.OpenURL'))).toBe(true);
    d.emit('/?access_token=a1&refresh_token=r1&expires_in=60');
    expect(await login).toMatchObject({ access: 'a1', refresh: 'r1' });
  });
});
