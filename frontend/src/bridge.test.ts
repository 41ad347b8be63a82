import { afterEach, describe, expect, it } from 'vitest';
import { BridgeUnavailableError, call, eventPayload, onEvent, service, type NativeBridge } from './bridge';

// A stand-in for the shell's injected object, behaving as the native side does: results by
// method, failures as Error(message), events delivered to listeners by name.
function installNative(methods: Record<string, (...args: unknown[]) => unknown>) {
  const listeners = new Map<string, Set<(d: unknown) => void>>();
  const calls: Array<[string, string, unknown[]]> = [];
  const bridge: NativeBridge = {
    call: async (s, m, args) => {
      calls.push([s, m, args]);
      const fn = methods[`${s}.${m}`];
      if (!fn) throw new Error(`unknown method ${s}.${m}`);
      return fn(...args);
    },
    on: (name, listener) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      set.add(listener);
      return () => set.delete(listener);
    },
  };
  (globalThis as { window?: unknown }).window = { __kelpwing: bridge };
  return { calls, emit: (name: string, data: unknown) => listeners.get(name)?.forEach((l) => l(data)) };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('bridge', () => {
  it('fails clearly outside the desktop window', async () => {
    await expect(call('ShellService', 'OpenURL', 'https://example.org')).rejects.toBeInstanceOf(BridgeUnavailableError);
    expect(onEvent('update', () => {})).toBeTypeOf('function');
  });

  it('passes arguments in order and returns results; failures keep their text', async () => {
    const native = installNative({
      'ChatService.Sum': (a, b) => (a as number) + (b as number),
      'ChatService.Fail': () => {
        throw new Error('Не удалось открыть чат');
      },
    });
    const chat = service<{ Sum(a: number, b: number): number; Fail(): void }>('ChatService');
    expect(await chat.Sum(2, 3)).toBe(5);
    expect(native.calls).toEqual([['ChatService', 'Sum', [2, 3]]]);
    await expect(chat.Fail()).rejects.toThrow('Не удалось открыть чат');
  });

  it('keeps service handles from posing as promises or JSON values', async () => {
    const native = installNative({ 'ChatService.Open': () => 'opened' });
    const chat = service<{ Open(): string }>('ChatService');
    // An async function returning the handle settles with the handle itself.
    const got = await (async () => chat)();
    expect(got).toBe(chat);
    expect(await Promise.resolve(chat)).toBe(chat);
    expect(JSON.stringify({ chat })).toBe('{"chat":{}}');
    expect(String(chat)).toBe('[object Object]');
    expect(`${chat}`).toBe('[object Object]');
    expect(chat.Open).toBe(chat.Open);
    expect(native.calls).toEqual([]);
    expect(await chat.Open()).toBe('opened');
    expect(native.calls).toEqual([['ChatService', 'Open', []]]);
  });

  it('delivers event payloads given as the object or as a one-element list', () => {
    const native = installNative({});
    const got: unknown[] = [];
    const off = onEvent('chat:t1', (p) => got.push(p));
    native.emit('chat:t1', { status: 'turn_start' });
    native.emit('chat:t1', [{ status: 'turn_done', answer: 'ok' }]);
    native.emit('chat:t2', { status: 'other thread' });
    off();
    native.emit('chat:t1', { status: 'after unsubscribe' });
    expect(got).toEqual([{ status: 'turn_start' }, { status: 'turn_done', answer: 'ok' }]);
    expect(eventPayload([1, 2])).toEqual([1, 2]);
  });
});
