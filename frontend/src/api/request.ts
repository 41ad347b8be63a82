// The one way every screen talks to the Kelpwing server: JSON bodies, the bearer token, an
// Idempotency-Key on creating requests, one refresh and one retry (same key) after a 401, and
// failures as ApiError values that screens map to catalogue texts.
import type { Session } from '../session/session';

export type ApiErrorKind = 'unreachable' | 'http' | 'invalid';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly kind: ApiErrorKind,
    readonly status = 0,
    readonly code: string | undefined = undefined,
    readonly detail: unknown = undefined,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export interface RequestOptions {
  body?: unknown;
  idempotencyKey?: string;
  headers?: Record<string, string>;
  timeoutMs?: number;
  signal?: AbortSignal;
}

export type Request = <T = unknown>(method: string, path: string, opts?: RequestOptions) => Promise<T>;

// The largest answer a screen reads; a bigger one is an invalid answer, not a frozen window.
const MAX_ANSWER_BYTES = 32 * 1024 * 1024;

/** Creating requests that get a fresh Idempotency-Key when the caller gives none. */
export function needsIdempotencyKey(method: string, path: string): boolean {
  if (method.toUpperCase() !== 'POST') return false;
  const bare = path.split('?')[0];
  return bare === '/datasets' || bare === '/datasets/discover' || bare.endsWith('/columns');
}

export interface RequestDeps {
  apiBase: () => string;
  session: Session;
  /** Runs when the session is lost (a 401 that a refresh could not mend). */
  onUnauthorized: () => void;
  fetch?: typeof fetch;
}

export function createRequest(deps: RequestDeps): Request {
  const doFetch = (...args: Parameters<typeof fetch>) => (deps.fetch ?? fetch)(...args);
  return async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const base = deps.apiBase();
    const key = opts.idempotencyKey ?? (needsIdempotencyKey(method, path) ? crypto.randomUUID() : undefined);
    const send = async () => {
      const headers: Record<string, string> = { ...opts.headers };
      if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
      if (deps.session.accessToken) headers.Authorization = `Bearer ${deps.session.accessToken}`;
      if (key) headers['Idempotency-Key'] = key;
      const signals = [opts.signal, opts.timeoutMs ? AbortSignal.timeout(opts.timeoutMs) : undefined].filter(
        (s): s is AbortSignal => s !== undefined,
      );
      try {
        return await doFetch(base + path, {
          method,
          headers,
          body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
          signal: signals.length ? AbortSignal.any(signals) : undefined,
        });
      } catch (e) {
        if (opts.signal?.aborted) throw e;
        throw new ApiError(`${base} unreachable`, 'unreachable');
      }
    };

    let res = await send();
    if (res.status === 401 && path.split('?')[0] !== '/auth/refresh') {
      try {
        await deps.session.refresh();
      } catch (e) {
        deps.onUnauthorized();
        throw e;
      }
      res = await send();
    }
    if (!res.ok) {
      const body = await readJson(res).catch(() => undefined);
      const detail = (body as { detail?: unknown } | undefined)?.detail;
      const code = typeof (detail as { code?: unknown })?.code === 'string' ? (detail as { code: string }).code : undefined;
      throw new ApiError(`${method} ${path} → ${res.status}`, 'http', res.status, code, detail);
    }
    if (res.status === 204) return undefined as T;
    try {
      return (await readJson(res)) as T;
    } catch {
      throw new ApiError(`${method} ${path}: the answer is not JSON`, 'invalid', res.status);
    }
  };
}

async function readJson(res: Response): Promise<unknown> {
  const length = Number(res.headers.get('content-length') ?? 0);
  if (length > MAX_ANSWER_BYTES) throw new Error('answer too large');
  const text = await res.text();
  if (text.length > MAX_ANSWER_BYTES) throw new Error('answer too large');
  if (text.trim() === '') return undefined;
  return JSON.parse(text);
}
