// The user's session with the Kelpwing server: the token pair, its validity, and the refresh
// that trades the refresh token for a new pair. One refresh runs at a time; a login or logout
// that happens while it runs wins over its result (a generation counter tells).

export interface Tokens {
  access: string;
  refresh: string;
  /** Milliseconds since the epoch; 0 when the server gave no lifetime. */
  expiresAt: number;
}

export type SessionFailure = 'session_expired' | 'server_unavailable';

/** Where the token pair is kept between runs (the OS credential store in the desktop program). */
export interface TokenStore {
  load(): Promise<Tokens | null>;
  save(tokens: Tokens | null): Promise<void>;
}

export class SessionError extends Error {
  readonly status = 401;
  constructor(readonly code: SessionFailure, message: string) {
    super(message);
    this.name = 'SessionError';
  }
}

const REFRESH_TIMEOUT_MS = 15_000;
const EXPIRY_MARGIN_MS = 60_000;

export const SESSION_TEXTS: Record<SessionFailure, string> = {
  server_unavailable: 'Сервер авторизации недоступен. Повторите позже.',
  session_expired: 'Сессия истекла. Войдите в аккаунт заново.',
};

/** Reads a stored pair; anything of another shape reads as none. */
export function parseTokens(value: unknown): Tokens | null {
  if (typeof value !== 'object' || value === null) return null;
  const { access, refresh, expiresAt } = value as Record<string, unknown>;
  if (typeof access !== 'string' || typeof refresh !== 'string') return null;
  return { access, refresh, expiresAt: typeof expiresAt === 'number' && Number.isFinite(expiresAt) ? expiresAt : 0 };
}

/** The pair from a token answer (sign-in redirect or refresh); expires_in in seconds. */
export function tokensFrom(access: string, refresh: string, expiresIn: unknown, now: number): Tokens {
  const seconds = Number(expiresIn);
  return { access, refresh, expiresAt: Number.isFinite(seconds) && seconds > 0 ? now + seconds * 1000 : 0 };
}

export interface SessionOptions {
  apiBase: () => string;
  store: TokenStore;
  now?: () => number;
  fetch?: typeof fetch;
}

export class Session {
  private tokens: Tokens | null = null;
  private generation = 0;
  private refreshing: Promise<void> | null = null;
  failure: SessionFailure | null = null;

  constructor(private readonly opts: SessionOptions) {}

  private now() {
    return (this.opts.now ?? Date.now)();
  }

  /** Reads the stored pair; a store that fails reads as none. */
  async restore(): Promise<void> {
    const gen = this.generation;
    const stored = await this.opts.store.load().catch(() => null);
    if (gen === this.generation) this.tokens = stored;
  }

  get accessToken(): string {
    return this.tokens?.access ?? '';
  }

  get hasTokens(): boolean {
    return !!this.tokens && (this.tokens.access !== '' || this.tokens.refresh !== '');
  }

  /** Non-empty, and without a lifetime or more than a minute before its end. */
  isValid(): boolean {
    const t = this.tokens;
    if (!t || t.access === '') return false;
    return t.expiresAt === 0 || this.now() < t.expiresAt - EXPIRY_MARGIN_MS;
  }

  async store(tokens: Tokens): Promise<void> {
    this.generation++;
    this.tokens = tokens;
    this.failure = null;
    await this.opts.store.save(tokens).catch(() => undefined);
  }

  async clear(): Promise<void> {
    this.generation++;
    this.tokens = null;
    await this.opts.store.save(null).catch(() => undefined);
  }

  /** Trades the refresh token for a new pair; concurrent callers share one request. */
  refresh(): Promise<void> {
    if (!this.refreshing) {
      this.refreshing = this.runRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async runRefresh(): Promise<void> {
    const refresh = this.tokens?.refresh;
    if (!refresh) {
      this.failure = 'session_expired';
      throw new SessionError('session_expired', SESSION_TEXTS.session_expired);
    }
    const gen = this.generation;
    let res: Response;
    try {
      res = await (this.opts.fetch ?? fetch)(`${this.opts.apiBase()}/auth/refresh`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: refresh }),
        redirect: 'error',
        signal: AbortSignal.timeout(REFRESH_TIMEOUT_MS),
      });
    } catch {
      return this.fail('server_unavailable');
    }
    if (res.status === 401 || res.status === 403) return this.fail('session_expired');
    const body = res.ok ? await res.json().catch(() => null) : null;
    if (!body || typeof body.access_token !== 'string' || body.access_token === '' || typeof body.refresh_token !== 'string') {
      return this.fail('server_unavailable');
    }
    // A login or logout during the refresh stands; this answer is dropped.
    if (gen !== this.generation) return;
    await this.store(tokensFrom(body.access_token, body.refresh_token, body.expires_in, this.now()));
  }

  private fail(code: SessionFailure): never {
    this.failure = code;
    throw new SessionError(code, SESSION_TEXTS[code]);
  }

  /** A valid access token for callers that cannot retry (streams), refreshing when needed. */
  async validToken(): Promise<string> {
    if (this.isValid()) return this.accessToken;
    if (!this.tokens?.refresh) {
      this.failure = 'session_expired';
    } else {
      try {
        await this.refresh();
        if (this.isValid()) return this.accessToken;
      } catch {
        // the failure state says which text to show
      }
    }
    const code = this.failure ?? 'session_expired';
    throw new SessionError(code, SESSION_TEXTS[code]);
  }
}
