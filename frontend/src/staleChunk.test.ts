import { describe, expect, it, vi } from 'vitest';
import { isChunkError, onChunkFailure, STALE_KEY } from './staleChunk';
import { takeInvitation } from './workspace/invitation';

const memory = () => {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
};

describe('stale chunks', () => {
  it.each([
    ['Failed to fetch dynamically imported module: /assets/x.js', true],
    ['error loading dynamically imported module', true],
    ['Importing a module script failed.', true],
    ['Unable to preload CSS for /assets/a.css', true],
    ['x is not a function', false],
  ])('%s → %s', (message, want) => expect(isChunkError(new Error(message))).toBe(want));

  it('reloads once per build, then reports the update', async () => {
    const storage = memory();
    const reload = vi.fn();
    const err = new TypeError('Failed to fetch dynamically imported module');
    void onChunkFailure(err, { storage, reload, build: 'b1' });
    expect(reload).toHaveBeenCalledTimes(1);
    expect(storage.m.get(STALE_KEY)).toBe('b1');
    await expect(onChunkFailure(err, { storage, reload, build: 'b1' })).rejects.toThrow(
      'Вышло обновление приложения, обновите страницу',
    );
    expect(reload).toHaveBeenCalledTimes(1);
    await expect(onChunkFailure(new Error('other'), { storage, reload, build: 'b2' })).rejects.toThrow('other');
  });
});

describe('takeInvitation', () => {
  const token = 'A'.repeat(32);
  it.each([
    [`#invite=${token}`, token, ''],
    [`#tab=1&invite=${token}`, token, '#tab=1'],
    ['#invite=short', null, '#invite=short'],
    [`#invite=${'a'.repeat(129)}`, null, `#invite=${'a'.repeat(129)}`],
    ['#invite=bad%20token_with_space_0123456789', null, '#invite=bad%20token_with_space_0123456789'],
    ['', null, ''],
  ])('%s', (hash, want, rest) => expect(takeInvitation(hash)).toEqual({ token: want, rest }));
});
