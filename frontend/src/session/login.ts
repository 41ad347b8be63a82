// Browser sign-in through the desktop program: a loopback receiver gets the provider's redirect
// with the tokens in its query.
import { onEvent } from '../bridge';
import { Shell } from '../services';
import { tokensFrom, type Tokens } from './session';

export const LOGIN_TIMEOUT_MS = 300_000;
export type Provider = 'yandex' | 'vk';

export class LoginError extends Error {
  constructor(readonly code: 'timeout' | 'no_tokens', message: string) {
    super(message);
  }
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

export async function browserLogin(apiBase: string, provider: Provider, timeoutMs = LOGIN_TIMEOUT_MS): Promise<Tokens> {
  const port = await Shell.StartOAuth();
  let stop = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const callback = new Promise<unknown>((resolve, reject) => {
      stop = onEvent('oauth', resolve);
      timer = setTimeout(() => reject(new LoginError('timeout', 'login timed out')), timeoutMs);
    });
    await Shell.OpenURL(`${apiBase}/auth/${provider}/login?redirect_uri=http://localhost:${port}`);
    const tokens = tokensFromCallback(await callback, Date.now());
    if (!tokens) throw new LoginError('no_tokens', 'no tokens in redirect');
    return tokens;
  } finally {
    clearTimeout(timer);
    stop();
    await Shell.CancelOAuth().catch(() => undefined);
  }
}
