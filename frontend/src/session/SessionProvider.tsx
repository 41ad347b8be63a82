// The signed-in user for the whole window: start-up (stored tokens, then the current user),
// login through the browser, logout, and the request function bound to this session.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { createRequest, type Request } from '../api/request';
import { clearSessionSecrets } from '../assistant/secrets';
import { apiBase } from '../config';
import { browserLogin, type LoginOptions, type Provider } from './login';
import { Session, type TokenStore } from './session';
import { startUp, type User } from './startup';

export type { User };

interface SessionApi {
  ready: boolean;
  user: User | null;
  /** Tokens are held but the server could not be reached to check them. */
  unreachable: boolean;
  /** Checks the held tokens again (after `unreachable`). */
  retry(): Promise<void>;
  session: Session;
  request: Request;
  login(provider: Provider, opts?: Omit<LoginOptions, 'timeoutMs'>): Promise<void>;
  logout(): Promise<void>;
}

const Ctx = createContext<SessionApi | null>(null);

export function SessionProvider({ store, children }: { store: TokenStore; children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [user, setUser] = useState<User | null>(null);
  const [unreachable, setUnreachable] = useState(false);
  const session = useMemo(() => new Session({ apiBase, store }), [store]);
  const lost = useCallback(() => {
    clearSessionSecrets();
    setUser(null);
    void session.clear();
  }, [session]);
  const request = useMemo(() => createRequest({ apiBase, session, onUnauthorized: lost }), [session, lost]);

  useEffect(() => {
    let live = true;
    startUp(session, request)
      .then((r) => {
        if (!live) return;
        if (r.kind === 'user') setUser(r.user);
        setUnreachable(r.kind === 'unreachable');
      })
      .finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, [session, request]);

  const retry = useCallback(async () => {
    const r = await startUp(session, request, false);
    if (r.kind === 'user') setUser(r.user);
    setUnreachable(r.kind === 'unreachable');
  }, [session, request]);

  const login = useCallback(
    async (provider: Provider, opts?: Omit<LoginOptions, 'timeoutMs'>) => {
      const tokens = await browserLogin(apiBase(), provider, opts);
      await session.store(tokens);
      setUnreachable(false);
      setUser(await request<User>('GET', '/auth/me'));
    },
    [session, request],
  );

  const logout = useCallback(async () => {
    if (session.accessToken) await request('POST', '/auth/logout').catch(() => undefined);
    await session.clear();
    clearSessionSecrets();
    setUnreachable(false);
    setUser(null);
  }, [session, request]);

  const value = useMemo(
    () => ({ ready, user, unreachable, retry, session, request, login, logout }),
    [ready, user, unreachable, retry, session, request, login, logout],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useSession(): SessionApi {
  const v = useContext(Ctx);
  if (!v) throw new Error('useSession outside SessionProvider');
  return v;
}
