// The server transport: the turn runs on the Kelpwing server, this machine's tools are attached to
// it through the desktop (local tools), and the page follows the turn's event stream itself,
// resuming after the last event seen when the stream drops.
import { SessionError } from '../session/session';
import { assistantFailure, byokHeaders } from '../assistant/byok';
import { SseParser } from './sse';
import {
  eventObject,
  TransportError,
  type Transport,
  type TransportCallbacks,
  type TransportConfig,
  type TransportDeps,
} from './transport';

/** Waits before the n-th consecutive retry (from 1): 500, 1000, 2000, 5000, then 10000 ms. */
export const RETRY_DELAYS_MS = [500, 1000, 2000, 5000, 10000];
export const retryDelay = (n: number) => RETRY_DELAYS_MS[Math.min(Math.max(n, 1), RETRY_DELAYS_MS.length) - 1];

const TERMINAL = new Set(['turn_done', 'turn_cancelled', 'error']);

const sleep = (ms: number, signal: AbortSignal) =>
  new Promise<void>((ok) => {
    if (signal.aborted) return ok();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      ok();
    }
    signal.addEventListener('abort', done);
  });

async function bodyOf(res: Response): Promise<unknown> {
  try {
    const text = await res.text();
    return text.length > 1_000_000 ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function serverTransport(config: TransportConfig, cb: TransportCallbacks, deps: TransportDeps): Transport {
  const { t } = deps;
  const thread = config.threadId;
  const doFetch = (...a: Parameters<typeof fetch>) => (deps.fetch ?? fetch)(...a);
  const turnsUrl = `${deps.agentBase}/chats/${encodeURIComponent(thread)}/turns`;
  let closed = false;
  let following: string | null = null;
  let unsubscribe: (() => void) | null = null;
  const stop = new AbortController();
  const warn = (message: string) => cb.onEvent({ status: 'warning', message });

  async function follow(turnId: string): Promise<void> {
    if (closed || following !== null) return;
    following = turnId;
    try {
      await read(turnId);
    } finally {
      if (following === turnId) following = null;
    }
  }

  // Reads the turn's stream until a terminal status, reconnecting after drops and server failures.
  async function read(turnId: string) {
    const url = `${turnsUrl}/${encodeURIComponent(turnId)}/events`;
    const parser = new SseParser();
    let failures = 0;
    let warned = false;
    const retry = async () => {
      failures++;
      if (failures >= 3 && !warned) {
        warned = true;
        warn(t('chat.t.reconnecting'));
      }
      await sleep(retryDelay(failures), stop.signal);
    };
    while (!closed) {
      let token: string;
      try {
        token = await config.authToken();
      } catch (e) {
        if (e instanceof SessionError) return warn(e.message);
        throw e;
      }
      let res: Response;
      try {
        const headers: Record<string, string> = { Accept: 'text/event-stream', Authorization: `Bearer ${token}` };
        if (parser.lastId) headers['Last-Event-ID'] = parser.lastId;
        res = await doFetch(url, { headers, redirect: 'error', signal: stop.signal, cache: 'no-store' });
      } catch {
        if (closed) return;
        await retry();
        continue;
      }
      if (res.status >= 500) {
        void res.body?.cancel().catch(() => undefined);
        await retry();
        continue;
      }
      if (!res.ok) {
        const f = assistantFailure(res.status, await bodyOf(res), t);
        if (f.code === 'session_expired') return warn(f.message);
        cb.onEvent({ status: 'error', code: f.code, message: f.message });
        return;
      }
      // A connection that delivers events resets the count of failures; one that ends without
      // any (a server that keeps closing at once) backs off like a failure.
      let ended = false;
      try {
        const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          for (const ev of parser.push(value)) {
            let data: unknown;
            try {
              data = JSON.parse(ev.data);
            } catch {
              continue; // unparsable data is skipped
            }
            const obj = eventObject(data);
            if (!obj || closed) continue;
            failures = 0;
            cb.onEvent(obj);
            if (TERMINAL.has(String(obj.status))) {
              ended = true;
              break;
            }
          }
          if (ended) {
            void reader.cancel().catch(() => undefined);
            break;
          }
        }
      } catch {
        // an interrupted stream: opened again below
      }
      parser.end();
      if (ended || closed) return;
      await retry();
    }
  }

  return {
    async open() {
      if (!config.model) throw new TransportError(t('chat.t.noServerModel'));
      const token = await config.authToken();
      unsubscribe = deps.on(`chat:${thread}`, (payload) => {
        const ev = eventObject(payload);
        if (ev && !closed) cb.onEvent(ev);
      });
      try {
        const attached = await deps.chat.OpenLocalTools(thread, config.datasetId, deps.apiBase, deps.agentBase, token, config.vkAccessToken);
        if (attached === false) warn(t('chat.t.toolsPending'));
      } catch (e) {
        unsubscribe();
        unsubscribe = null;
        await deps.chat.CloseLocalTools(thread).catch(() => undefined);
        throw e;
      }
    },

    async sendTurn(prompt, token) {
      if (closed || following !== null) throw new TransportError(t('chat.t.serverBusy'));
      await deps.chat.SetLocalToken(thread, token).catch(() => undefined);
      const byok = config.llmMode === 'byok';
      const headers: Record<string, string> = { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` };
      if (byok) Object.assign(headers, byokHeaders(deps.byok(), t));
      const body = {
        prompt,
        mode: byok ? 'byok' : 'server',
        model: config.model,
        reasoning_effort: config.reasoningEffort,
        instructions: config.userInstructions,
      };
      let res: Response;
      try {
        res = await doFetch(turnsUrl, { method: 'POST', headers, body: JSON.stringify(body), redirect: 'error', signal: stop.signal });
      } catch {
        throw new TransportError(t('chat.t.unavailable'), 'server_unavailable');
      }
      const answer = await bodyOf(res);
      if (res.status === 409) {
        warn(t('chat.t.turnRunning'));
        const detail = (answer as { detail?: { turn_id?: unknown } } | undefined)?.detail;
        if (typeof detail?.turn_id === 'string') void follow(detail.turn_id);
        return;
      }
      if (!res.ok) {
        const f = assistantFailure(res.status, answer, t);
        cb.onEvent({ status: 'error', code: f.code, message: f.message });
        return;
      }
      const a = (answer ?? {}) as { turn_id?: unknown; turn?: { id?: unknown } };
      const turnId = typeof a.turn_id === 'string' ? a.turn_id : typeof a.turn?.id === 'string' ? a.turn.id : '';
      if (!turnId) {
        const f = assistantFailure(500, undefined, t);
        cb.onEvent({ status: 'error', code: f.code, message: f.message });
        return;
      }
      void follow(turnId);
    },

    follow,

    async cancel() {
      await deps.chat.CancelLocalTools(thread).catch(() => undefined);
      if (following === null) return;
      const token = await config.authToken();
      let res: Response;
      try {
        res = await doFetch(`${turnsUrl}/${encodeURIComponent(following)}/cancel`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}` },
          redirect: 'error',
        });
      } catch {
        throw new TransportError(t('chat.t.unavailable'), 'server_unavailable');
      }
      if (!res.ok) {
        const f = assistantFailure(res.status, await bodyOf(res), t);
        throw new TransportError(f.message, f.code);
      }
    },

    close() {
      if (closed) return;
      closed = true;
      stop.abort();
      unsubscribe?.();
      unsubscribe = null;
      void deps.chat.CloseLocalTools(thread).catch(() => undefined);
    },
  };
}
