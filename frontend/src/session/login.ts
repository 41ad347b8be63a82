// Browser sign-in through the desktop program: a loopback receiver gets the provider's redirect
// with the tokens in its query.
import { onEvent } from '../bridge';
import { Shell } from '../services';
import { tokensFrom, type Tokens } from './session';

export const LOGIN_TIMEOUT_MS = 300_000;
export type Provider = 'yandex' | 'vk';

export class LoginError extends Error {
  constructor(readonly code: 'timeout' | 'no_tokens' | 'cancelled', message: string) {
    super(message);
  }
}

export interface LoginOptions {
  timeoutMs?: number;
  /** Stops the wait: the login fails with the code "cancelled" and the receiver closes. */
  signal?: AbortSignal;
  /** Gets the sign-in address once it is open in the browser, to open it again on request. */
  opened?: (url: string) => void;
}

/** The tokens in a receiver's request path ("/?access_token=…"); none when either is missing. */
export function tokensFromCallback(path: unknown, now: number): Tokens | null {
  if (typeof path !== 'string') return null;
  const q = new URLSearchParams(path.includes('?') ? path.slice(path.indexOf('?') + 1) : '');
  const access = q.get('access_token');
  const refresh = q.get('refresh_token');
  if (!access || !refresh) return null;
  return tokensFrom(access, refresh, q.get('expires_in'), now);
}

export async function browserLogin(apiBase: string, provider: Provider, opts: LoginOptions = {}): Promise<Tokens> {
  const { timeoutMs = LOGIN_TIMEOUT_MS, signal, opened } = opts;
  const cancelled = () => new LoginError('cancelled', 'login cancelled');
  if (signal?.aborted) throw cancelled();
  const port = await Shell.StartOAuth();
  let stop = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  let unabort = () => {};
  try {
    const callback = new Promise<unknown>((resolve, reject) => {
      stop = onEvent('oauth', resolve);
      timer = setTimeout(() => reject(new LoginError('timeout', 'login timed out')), timeoutMs);
      const abort = () => reject(cancelled());
      if (signal?.aborted) abort();
      signal?.addEventListener('abort', abort);
      unabort = () => signal?.removeEventListener('abort', abort);
    });
    callback.catch(() => undefined); // a cancel while the browser opens is read below
    const url = `${apiBase}/auth/${provider}/login?redirect_uri=http://localhost:${port}`;
    await Shell.OpenURL(url);
    opened?.(url);
    const tokens = tokensFromCallback(await callback, Date.now());
    if (!tokens) throw new LoginError('no_tokens', 'no tokens in redirect');
    return tokens;
  } finally {
    clearTimeout(timer);
    unabort();
    stop();
    await Shell.CancelOAuth().catch(() => undefined);
  }
}
