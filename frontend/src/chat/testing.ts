// Test helpers for the transports: a scripted fetch, streams that end or break, and a stand-in of
// the desktop's chat service that records its calls and lets a test send window events.
import { vi } from 'vitest';
import { translate } from '../i18n/messages';
import type { T } from '../i18n/I18n';
import type { Chat } from '../services';
import type { ChatEvent, TransportDeps } from './transport';

export const t: T = (key, vars) => translate('ru', key, vars);

/** A body that sends the pieces and then ends, or breaks when `broken`. */
export function stream(pieces: string[], opts: { broken?: boolean } = {}): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  let i = 0;
  return new ReadableStream({
    pull(c) {
      if (i < pieces.length) return c.enqueue(enc.encode(pieces[i++]));
      if (opts.broken) c.error(new TypeError('network error'));
      else c.close();
    },
  });
}

export const sse = (events: [number, ChatEvent][]) => events.map(([id, d]) => `id: ${id}\ndata: ${JSON.stringify(d)}\n\n`).join('');

export interface Seen {
  url: string;
  init: RequestInit;
  at: number;
}

/** A fetch that answers each call from `answers` in turn (the last one repeats). */
export function scriptedFetch(answers: ((url: string, init: RequestInit) => Response | Promise<Response>)[]) {
  const seen: Seen[] = [];
  let i = 0;
  const fn = vi.fn(async (url: string | URL | Request, init: RequestInit = {}) => {
    seen.push({ url: String(url), init, at: Date.now() });
    const answer = answers[Math.min(i++, answers.length - 1)];
    return answer(String(url), init);
  });
  return { fetch: fn as unknown as typeof fetch, seen };
}

export const header = (s: Seen, name: string) => (s.init.headers as Record<string, string> | undefined)?.[name];

export function desktopChat() {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: [string, ...unknown[]][] = [];
  const answers: Record<string, unknown> = {};
  const chat = new Proxy({} as typeof Chat, {
    get: (_t, method: string) => async (...args: unknown[]) => {
      calls.push([method, ...args]);
      const a = answers[method];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : a;
    },
  });
  const deps = (extra: Partial<TransportDeps> = {}): TransportDeps => ({
    t,
    apiBase: 'http://api',
    agentBase: 'http://api/agent',
    chat,
    on: (name, l) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(l);
      return () => listeners.get(name)!.delete(l);
    },
    byok: () => ({ key: 'sk-1', gateway: ' https://gw.example ', proxy: '', proxyUser: '', proxyPassword: '' }),
    ...extra,
  });
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((l) => l(payload));
  const listening = (name: string) => listeners.get(name)?.size ?? 0;
  return { chat, calls, answers, deps, emit, listening };
}

export const config = (over: Record<string, unknown> = {}) => ({
  threadId: 'chat_1',
  workspaceId: 'ws',
  datasetId: 'ds_1',
  acpAgent: 'claude',
  mode: 'server' as const,
  llmMode: 'server' as const,
  model: 'kelp-1',
  reasoningEffort: '',
  userInstructions: '',
  vkAccessToken: 'vk',
  authToken: async () => 'tok',
  ...over,
});
